#pragma once

#include <gst/gst.h>

#include <atomic>

namespace kelvo {

// Loads ahead, once per process and off the main loop, what the first play
// would otherwise load between the click and its request, none of it
// touching the network (the station sees no listener before the click).
// Returns early once `cancelled` is set.
void WarmUp(const std::atomic<bool>& cancelled);

// Gives a new appsrc half a second of MPEG-1 Layer III silence, made here,
// then the end of its stream: what the engine's rehearsal plays.
void FeedSilence(GstElement* appsrc);
}  // namespace kelvo
