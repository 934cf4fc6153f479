#pragma once

#include <optional>
#include <string>

namespace kelvo {

// Where Debian's WebKitGTK runs bubblewrap from: the path is built into the
// library, so the check below must try the same file.
inline constexpr const char* kBubblewrap = "/usr/bin/bwrap";

// Why WebKit could not confine a web process on this system, or nothing when
// it can. WebKitGTK 2.50 aborts the whole program when it cannot run
// bubblewrap or xdg-dbus-proxy at all, and runs the web process unconfined
// where bubblewrap fails in a container or is switched off from the
// environment; so this runs bubblewrap once, cheaply, with the namespaces
// WebKit asks of it, before the engine starts.
std::optional<std::string> WhySandboxCannotStart(const std::string& bubblewrap = kBubblewrap);

}  // namespace kelvo
