/*
 * Reads the window manager's frame widths around an X11 top-level window from its
 * _NET_FRAME_EXTENTS property, and asks for them before mapping. RequestFrameExtents sends the
 * request, then polls ReadFrameExtents until an answer or the deadline. Unrealized or non-X11
 * windows and malformed or absent properties yield unknown extents.
 */
#include "window/x11_frame.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <chrono>
#include <memory>
#include <thread>

namespace kelvo {

namespace {

// Frees the Xlib-allocated property buffer on every return path of ReadFrameExtents.
struct XFreeDeleter {
  void operator()(unsigned char* data) const { XFree(data); }
};

// Null when the widget is not realized or runs on a non-X11 backend.
GdkWindow* X11Window(const Gtk::Window& window) {
  GdkWindow* gdk_window = gtk_widget_get_window(const_cast<GtkWidget*>(GTK_WIDGET(window.gobj())));
  if (gdk_window == nullptr || !GDK_IS_X11_WINDOW(gdk_window)) {
    return nullptr;
  }
  return gdk_window;
}

}  // namespace

FrameExtents ReadFrameExtents(const Gtk::Window& window) {
  GdkWindow* gdk_window = X11Window(window);
  if (gdk_window == nullptr) {
    return {};
  }
  Display* display = GDK_WINDOW_XDISPLAY(gdk_window);
  const Atom atom =
      gdk_x11_get_xatom_by_name_for_display(gdk_window_get_display(gdk_window), "_NET_FRAME_EXTENTS");
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* raw = nullptr;
  // The trap keeps an X error from this request away from GDK's error handler; the status check
  // below catches the failure instead.
  gdk_x11_display_error_trap_push(gdk_window_get_display(gdk_window));
  const int status = XGetWindowProperty(display, GDK_WINDOW_XID(gdk_window), atom, 0, 4, False, XA_CARDINAL,
                                        &type, &format, &count, &remaining, &raw);
  gdk_x11_display_error_trap_pop_ignored(gdk_window_get_display(gdk_window));
  const std::unique_ptr<unsigned char, XFreeDeleter> data(raw);
  // Only four 32-bit cardinals (left, right, top, bottom) count. Example: 10, 10, 30, 10 device
  // pixels at scale 2 give 5, 5, 15, 5.
  if (status != Success || type != XA_CARDINAL || format != 32 || count != 4 || !data) {
    return {};
  }
  // Format-32 properties come back as an array of long, whatever the word size.
  const auto* values = reinterpret_cast<const long*>(data.get());
  // The window manager works in device pixels.
  const double scale = gdk_window_get_scale_factor(gdk_window);
  return {static_cast<double>(values[0]) / scale, static_cast<double>(values[1]) / scale,
          static_cast<double>(values[2]) / scale, static_cast<double>(values[3]) / scale, true};
}

FrameExtents RequestFrameExtents(Gtk::Window& window, int timeout_ms) {
  GdkWindow* gdk_window = X11Window(window);
  if (gdk_window == nullptr) {
    return {};
  }
  Display* display = GDK_WINDOW_XDISPLAY(gdk_window);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = GDK_WINDOW_XID(gdk_window);
  event.xclient.message_type =
      gdk_x11_get_xatom_by_name_for_display(gdk_window_get_display(gdk_window), "_NET_REQUEST_FRAME_EXTENTS");
  event.xclient.format = 32;
  // The request goes to the root window with these masks, where the window manager receives it.
  XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
             &event);
  XFlush(display);

  // The answer is a property change on our window; a short poll keeps this
  // independent of GDK's event filters. Window managers answer in a round trip.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const FrameExtents extents = ReadFrameExtents(window);
    // Example: a 100 ms timeout allows at most about 50 reads, 2 ms apart, before unknown extents
    // are returned.
    if (extents.known || std::chrono::steady_clock::now() >= deadline) {
      return extents;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace kelvo
