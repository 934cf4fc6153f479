#pragma once

#include <gtkmm/window.h>

// The window manager's frame around a top-level window, read from the
// _NET_FRAME_EXTENTS property that EWMH window managers keep on it.
namespace kelvo {

struct FrameExtents {
  double left = 0, right = 0, top = 0, bottom = 0;  // logical pixels; fractions at scale > 1
  bool known = false;                               // false: no window manager answered yet
  bool operator==(const FrameExtents&) const = default;
};

// Asks the window manager for the frame it will put around the (realized,
// not yet mapped) window, and waits up to timeout_ms for the answer, so the
// window can be placed by its outer rectangle before it first shows.
FrameExtents RequestFrameExtents(Gtk::Window& window, int timeout_ms);

// The frame as the window manager last published it.
FrameExtents ReadFrameExtents(const Gtk::Window& window);

}  // namespace kelvo
