#pragma once

#include <memory>
#include <string>

#include "core/component_host.h"
#include "pages/web_browser_control.h"

namespace kelvo {

// The embedded browser of the WebBrowser1 pane as the player sees it: the
// WebView itself lives in the web view module, which is opened on the first
// Navigate, so a listener who only plays the stream never maps WebKit's
// libraries. Until then the pane stays empty and white.
class LazyWebView final : public WebBrowserControl {
 public:
  explicit LazyWebView(ComponentHost& pane);

  // Remembered until the view exists, then passed on.
  void SetSilent(bool silent) override;
  // The first call opens the module and creates the view in the pane; throws
  // RunTimeError if the module cannot be found or opened.
  void Navigate(const std::string& url) override;

 private:
  ComponentHost& pane_;
  bool silent_ = false;
  std::unique_ptr<WebBrowserControl> view_;
};

}  // namespace kelvo
