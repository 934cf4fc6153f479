// Where the player looks for its web view module. Pure: files are a set of
// paths, no display and no file system.
#include "pages/web_view_module_path.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kelvo {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDebianDir = "../lib/x86_64-linux-gnu/kelvo-player";

struct ModuleCase {
  const char* name;
  const char* exe_path;
  const char* module_dir_from_bindir;
  std::set<std::string> files;
  const char* found;  // nullptr: none
};

const ModuleCase kModuleCases[] = {
    {"BuildTree",
     "/work/kelvo/build/kelvo-player",
     kDebianDir,
     {"/work/kelvo/build/kelvo-web-view.so"},
     "/work/kelvo/build/kelvo-web-view.so"},
    {"Installed",
     "/usr/bin/kelvo-player",
     kDebianDir,
     {"/usr/lib/x86_64-linux-gnu/kelvo-player/kelvo-web-view.so"},
     "/usr/lib/x86_64-linux-gnu/kelvo-player/kelvo-web-view.so"},
    // A package unpacked elsewhere uses its own module, never the system's.
    {"UnpackedTree",
     "/tmp/world/unpacked/usr/bin/kelvo-player",
     kDebianDir,
     {"/usr/lib/x86_64-linux-gnu/kelvo-player/kelvo-web-view.so",
      "/tmp/world/unpacked/usr/lib/x86_64-linux-gnu/kelvo-player/kelvo-web-view.so"},
     "/tmp/world/unpacked/usr/lib/x86_64-linux-gnu/kelvo-player/kelvo-web-view.so"},
    {"BesideTheBinaryComesFirst",
     "/usr/bin/kelvo-player",
     kDebianDir,
     {"/usr/bin/kelvo-web-view.so", "/usr/lib/x86_64-linux-gnu/kelvo-player/kelvo-web-view.so"},
     "/usr/bin/kelvo-web-view.so"},
    {"OtherInstallDirs",
     "/opt/kelvo/games/kelvo-player",
     "../lib/kelvo-player",
     {"/opt/kelvo/lib/kelvo-player/kelvo-web-view.so"},
     "/opt/kelvo/lib/kelvo-player/kelvo-web-view.so"},
    // What the kernel reports for a binary replaced (upgraded) while it runs.
    {"BinaryReplacedWhileRunning",
     "/usr/bin/kelvo-player (deleted)",
     kDebianDir,
     {"/usr/lib/x86_64-linux-gnu/kelvo-player/kelvo-web-view.so"},
     "/usr/lib/x86_64-linux-gnu/kelvo-player/kelvo-web-view.so"},
    {"Missing", "/usr/bin/kelvo-player", kDebianDir, {"/usr/lib/kelvo-player/kelvo-web-view.so"}, nullptr},
    // Only paths tied to the binary's own directory are ever looked at.
    {"RelativeBinaryPath", "kelvo-player", kDebianDir, {"kelvo-web-view.so"}, nullptr},
    {"AbsoluteModuleDir",
     "/usr/bin/kelvo-player",
     "/tmp/elsewhere",
     {"/tmp/elsewhere/kelvo-web-view.so"},
     nullptr},
};

class FindWebViewModuleTest : public ::testing::TestWithParam<ModuleCase> {};

TEST_P(FindWebViewModuleTest, FindsTheFirstPlaceThatHoldsIt) {
  const ModuleCase& c = GetParam();
  const auto found = FindWebViewModule(c.exe_path, c.module_dir_from_bindir,
                                       [&](const fs::path& path) { return c.files.contains(path.string()); });
  if (c.found == nullptr) {
    EXPECT_FALSE(found.has_value()) << *found;
  } else {
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->string(), c.found);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FindWebViewModuleTest, ::testing::ValuesIn(kModuleCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvo
