#include "pages/web_sandbox.h"

#include <glib.h>

#include <array>

#include "base/glib_ptr.h"

namespace kelvo {

namespace {

// WebKit's filter of the web process's D-Bus traffic, started beside the
// first sandboxed web process.
constexpr const char* kDBusProxy = "/usr/bin/xdg-dbus-proxy";

// WebKit's own switch that runs every web process unconfined.
constexpr const char* kSandboxOffSwitch = "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS";

std::string FirstLine(const gchar* text) {
  const std::string all = text != nullptr ? text : "";
  return all.substr(0, all.find('\n'));
}

}  // namespace

std::optional<std::string> WhySandboxCannotStart(const std::string& bubblewrap) {
  if (g_getenv(kSandboxOffSwitch) != nullptr) {
    return std::string(kSandboxOffSwitch) + " is set";
  }
  if (!g_file_test(kDBusProxy, G_FILE_TEST_IS_EXECUTABLE)) {
    return std::string(kDBusProxy) + " is missing";
  }
  // Every namespace bubblewrap knows (user namespaces where it is not
  // privileged), a fresh /proc and /dev: what each web process gets.
  const std::array<const gchar*, 12> argv = {bubblewrap.c_str(),
                                             "--unshare-all",
                                             "--die-with-parent",
                                             "--ro-bind",
                                             "/",
                                             "/",
                                             "--proc",
                                             "/proc",
                                             "--dev",
                                             "/dev",
                                             "true",
                                             nullptr};
  gchar* errors = nullptr;
  gint status = 0;
  GError* error = nullptr;
  if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv.data()), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr,
                    nullptr, nullptr, &errors, &status, &error)) {
    const GErrorPtr owned(error);
    return bubblewrap + " cannot run: " + owned->message;
  }
  const GCharPtr owned_errors(errors);
  GError* failure = nullptr;
  if (!g_spawn_check_wait_status(status, &failure)) {
    const GErrorPtr owned(failure);
    const std::string said = FirstLine(errors);
    return bubblewrap + " failed (" + owned->message + ")" + (said.empty() ? "" : ": " + said);
  }
  return std::nullopt;
}

}  // namespace kelvo
