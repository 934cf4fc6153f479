// The web view module as the player opens it: the real one, and files that
// are not it. No display needed: views are made but never started.
#include "pages/web_view_module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/run_time_error.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class CountingHost : public ComponentHost {
 public:
  void Host(Gtk::Widget& /*component*/) override { ++hosted; }
  int hosted = 0;
};

TEST(WebViewModuleTest, BuiltModuleMakesAViewThatWaitsForItsFirstPage) {
  const WebViewModule module(KELVO_TEST_WEB_VIEW_MODULE);
  CountingHost host;
  std::unique_ptr<WebBrowserControl> view = module.CreateWebView(host);
  ASSERT_NE(view, nullptr);
  view->SetSilent(true);
  EXPECT_EQ(host.hosted, 0) << "the engine started before any page was asked for";
}

// The report names what failed and what would fix it.
TEST(WebViewModuleTest, FilesThatAreNotTheModuleAreReportedByName) {
  char dir_template[] = "/tmp/kelvo-module-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const fs::path dir = dir_template;
  const fs::path not_a_library = dir / "kelvo-web-view.so";
  std::ofstream(not_a_library) << "not a shared object\n";

  const struct {
    const char* what;
    fs::path path;
    std::vector<std::string> named;
  } cases[] = {
      {"no such file", dir / "missing.so", {(dir / "missing.so").string(), "libwebkit2gtk-4.1-0"}},
      {"not a library", not_a_library, {not_a_library.string(), "libwebkit2gtk-4.1-0"}},
      {"no entry point",
       KELVO_TEST_MODULE_WITHOUT_ENTRY_POINT,
       {KELVO_TEST_MODULE_WITHOUT_ENTRY_POINT, "kelvo_create_web_view", "kelvo-player"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      const WebViewModule module(c.path);
      ADD_FAILURE() << "opened";
    } catch (const RunTimeError& error) {
      EXPECT_EQ(error.step(), "Starting the web view");
      for (const std::string& name : c.named) {
        EXPECT_THAT(error.reason(), HasSubstr(name));
      }
    }
  }
  fs::remove_all(dir);
}

// The test binary is in build/tests/: no module beside it, no install tree
// above it. The report names every place looked at.
TEST(LocateWebViewModuleTest, ReportsWhereItLookedWhenTheModuleIsMissing) {
  const fs::path exe_dir = fs::read_symlink("/proc/self/exe").parent_path();
  try {
    const fs::path found = LocateWebViewModule();
    ADD_FAILURE() << "found " << found;
  } catch (const RunTimeError& error) {
    EXPECT_EQ(error.step(), "Starting the web view");
    EXPECT_THAT(error.reason(), HasSubstr((exe_dir / "kelvo-web-view.so").string()));
    EXPECT_THAT(error.reason(), HasSubstr("kelvo-player/kelvo-web-view.so"));
    EXPECT_THAT(error.reason(), HasSubstr("Debian package kelvo-player"));
  }
}

}  // namespace
}  // namespace kelvo
