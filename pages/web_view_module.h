#pragma once

#include <gmodule.h>

#include <filesystem>
#include <memory>

#include "core/component_host.h"
#include "pages/web_browser_control.h"
#include "pages/web_view_factory.h"

namespace kelvo {

// The web view module (kelvo-web-view.so), opened and made resident: once
// WebKit has registered its GObject types, unloading it would leave GLib
// with classes whose code is gone, so it stays mapped until the program ends.
class WebViewModule {
 public:
  // Opens the module at path and finds its entry point. Throws RunTimeError
  // naming the file or the symbol that failed.
  explicit WebViewModule(const std::filesystem::path& path);

  std::unique_ptr<WebBrowserControl> CreateWebView(ComponentHost& host) const;

 private:
  struct ModuleCloser {
    void operator()(GModule* module) const { g_module_close(module); }
  };

  std::unique_ptr<GModule, ModuleCloser> module_;
  CreateWebViewFunction create_web_view_ = nullptr;
};

// Where the running program's web view module is: beside its binary, or in
// the install tree the binary belongs to. Throws RunTimeError, naming the
// places looked at, when it is in neither.
std::filesystem::path LocateWebViewModule();

}  // namespace kelvo
