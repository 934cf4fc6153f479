#include "pages/lazy_web_view.h"

#include "pages/web_view_module.h"

namespace kelvo {

LazyWebView::LazyWebView(ComponentHost& pane) : pane_(pane) {}

void LazyWebView::SetSilent(bool silent) {
  silent_ = silent;
  if (view_) {
    view_->SetSilent(silent);
  }
}

void LazyWebView::Navigate(const std::string& url) {
  if (!view_) {
    // The module stays resident, so the view outlives the handle opened here.
    view_ = WebViewModule(LocateWebViewModule()).CreateWebView(pane_);
    view_->SetSilent(silent_);
  }
  view_->Navigate(url);
}

}  // namespace kelvo
