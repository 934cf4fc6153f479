#pragma once

#include <atomic>

namespace kelvo {

// Does ahead, once per process and off the main loop, what the first play
// would otherwise do between the click and its first sound, none of it
// touching the network (the station sees no listener before the click) or
// the sound device. Returns early once `cancelled` is set.
void WarmUp(const std::atomic<bool>& cancelled);

// Part of it: half a second of MP3 silence, made here, played through a
// playbin of its own into a sink that discards it, as fast as it decodes, so
// the first play's one-time work (finding the type, each element's set-up,
// the parser's and the decoder's first run) is done before the click. True
// when the silence played to its end; false on an error, a missing element,
// a cancel or after two seconds.
bool PlaySilenceOffline(const std::atomic<bool>& cancelled);

}  // namespace kelvo
