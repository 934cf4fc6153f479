#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

// Where the program finds its web view module. Pure: the caller supplies the
// program's own path and the test for a file, so no outside input (no
// environment variable, no argument) can choose which code is loaded.
namespace kelvo {

inline constexpr std::string_view kWebViewModuleFileName = "kelvo-web-view.so";

// The places the module may be, best first, for the program at exe_path:
// beside the binary (the build tree), then in module_dir_from_bindir, a path
// relative to the binary's directory (an installed tree, wherever it was
// unpacked). Empty when exe_path is not absolute: a relative path would be
// read against whatever the current directory is.
std::vector<std::filesystem::path> WebViewModuleCandidates(
    const std::filesystem::path& exe_path, const std::filesystem::path& module_dir_from_bindir);

// The first of WebViewModuleCandidates for which is_file holds.
std::optional<std::filesystem::path> FindWebViewModule(
    const std::filesystem::path& exe_path, const std::filesystem::path& module_dir_from_bindir,
    const std::function<bool(const std::filesystem::path&)>& is_file);

}  // namespace kelvo
