/*
 * Lists the places the web view module may be, working only from the binary's path, and returns
 * the first that the caller's is_file test accepts.
 */
#include "pages/web_view_module_path.h"

#include <algorithm>

namespace kelvo {

namespace fs = std::filesystem;

std::vector<fs::path> WebViewModuleCandidates(const fs::path& exe_path,
                                              const fs::path& module_dir_from_bindir) {
  // A relative path, or one ending in a separator, gives no candidates, so FindWebViewModule
  // returns nullopt.
  if (!exe_path.is_absolute() || !exe_path.has_filename()) {
    return {};
  }
  const fs::path bindir = exe_path.parent_path();
  std::vector<fs::path> candidates = {bindir / kWebViewModuleFileName};
  // An absolute directory would ignore where the tree was unpacked.
  if (!module_dir_from_bindir.empty() && module_dir_from_bindir.is_relative()) {
    // For example, /opt/k/bin/player with ../lib/k gives /opt/k/lib/k/kelvo-web-view.so once
    // normalised.
    candidates.push_back((bindir / module_dir_from_bindir / kWebViewModuleFileName).lexically_normal());
  }
  return candidates;
}

std::optional<fs::path> FindWebViewModule(const fs::path& exe_path, const fs::path& module_dir_from_bindir,
                                          const std::function<bool(const fs::path&)>& is_file) {
  const std::vector<fs::path> candidates = WebViewModuleCandidates(exe_path, module_dir_from_bindir);
  // The copy beside the binary is tried first.
  const auto found = std::find_if(candidates.begin(), candidates.end(), is_file);
  if (found == candidates.end()) {
    return std::nullopt;
  }
  return *found;
}

}  // namespace kelvo
