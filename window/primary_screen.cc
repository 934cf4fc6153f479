/*
 * Reports the primary monitor's size in twips, converting its pixel geometry at the resolution
 * given at construction. Without a primary monitor the first one is used; no display or no monitor
 * throws.
 */
#include "window/primary_screen.h"

#include <gdkmm/monitor.h>

#include "core/run_time_error.h"

namespace kelvo {

Gdk::Rectangle PrimaryScreen::Geometry() const {
  const auto display = Gdk::Display::get_default();
  if (!display) {
    throw RunTimeError("Screen", "no display is open");
  }
  // A display whose outputs name no primary one still has a first monitor.
  auto monitor = display->get_primary_monitor();
  if (!monitor) {
    monitor = display->get_monitor(0);
  }
  if (!monitor) {
    throw RunTimeError("Screen", "the display reports no monitor");
  }
  Gdk::Rectangle geometry;
  monitor->get_geometry(geometry);
  return geometry;
}

// Each call queries the display afresh, so both sizes follow the current geometry.
Twips PrimaryScreen::Width() const { return PixelsToTwips(Geometry().get_width(), dpi_); }
Twips PrimaryScreen::Height() const { return PixelsToTwips(Geometry().get_height(), dpi_); }

}  // namespace kelvo
