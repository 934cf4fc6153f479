#include "pages/lazy_web_view.h"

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
    module_.emplace(LocateWebViewModule());
    view_ = module_->CreateWebView(pane_);
    view_->SetSilent(silent_);
  }
  view_->Navigate(url);
}

}  // namespace kelvo
