#pragma once

#include <string_view>

namespace kelvo {

// Starts GStreamer if need be and fails at start-up, rather than silently at
// the first Play, when this installation can never play the station: throws
// RunTimeError naming the Debian package that would fix it. Then makes the
// lean decoder of each format the one playbin picks in this process, and
// keeps libav (which desktops install for video) out of it altogether.
void RequireWorkingInstall();

[[noreturn]] void ThrowMissing(std::string_view what, std::string_view package);

}  // namespace kelvo
