#include "pages/web_view_module.h"

#include <string>
#include <system_error>

#include "core/run_time_error.h"
#include "pages/web_view_module_path.h"

namespace kelvo {

namespace {

namespace fs = std::filesystem;

constexpr const char* kStartStep = "Starting the web view";

// Set by the build: the module's install directory relative to the binary's.
constexpr const char* kModuleDirFromBindir = KELVO_WEB_VIEW_MODULE_DIR_FROM_BINDIR;

std::string LastModuleError() {
  const gchar* error = g_module_error();
  return error != nullptr ? error : "unknown error";
}

}  // namespace

WebViewModule::WebViewModule(const fs::path& path)
    // Lazy: WebKit's many functions are bound as they are first called, not
    // all at once here. Local: nothing the module brings in joins the global
    // symbol scope, where it could stand in for a library opened later.
    : module_(
          g_module_open(path.c_str(), static_cast<GModuleFlags>(G_MODULE_BIND_LAZY | G_MODULE_BIND_LOCAL))) {
  if (!module_) {
    throw RunTimeError(kStartStep, "the web view could not be loaded from " + path.string() + ": " +
                                       LastModuleError() +
                                       ". Install the Debian package libwebkit2gtk-4.1-0, or "
                                       "reinstall kelvo-player.");
  }
  g_module_make_resident(module_.get());
  gpointer symbol = nullptr;
  if (!g_module_symbol(module_.get(), kCreateWebViewSymbol, &symbol) || symbol == nullptr) {
    throw RunTimeError(kStartStep, path.string() + " is not the player's web view: it has no " +
                                       kCreateWebViewSymbol + ". Reinstall the Debian package kelvo-player.");
  }
  create_web_view_ = reinterpret_cast<CreateWebViewFunction>(symbol);
}

std::unique_ptr<WebBrowserControl> WebViewModule::CreateWebView(ComponentHost& host) const {
  return std::unique_ptr<WebBrowserControl>(create_web_view_(host));
}

fs::path LocateWebViewModule() {
  // The kernel's own record of the running binary, symbolic links resolved.
  std::error_code error;
  const fs::path exe_path = fs::read_symlink("/proc/self/exe", error);
  if (error) {
    throw RunTimeError(kStartStep,
                       "the program could not find its own file (/proc/self/exe): " + error.message() + ".");
  }
  const auto is_file = [](const fs::path& path) {
    std::error_code ignored;
    return fs::is_regular_file(path, ignored);
  };
  if (const auto found = FindWebViewModule(exe_path, kModuleDirFromBindir, is_file)) {
    return *found;
  }
  std::string places;
  for (const fs::path& candidate : WebViewModuleCandidates(exe_path, kModuleDirFromBindir)) {
    places += (places.empty() ? "" : " nor ") + candidate.string();
  }
  throw RunTimeError(kStartStep, "the web view is missing: there is no " + places +
                                     ". Reinstall the Debian package kelvo-player.");
}

}  // namespace kelvo
