#pragma once

#include <gdkmm/display.h>

#include "core/controls.h"

namespace kelvo {

// The size of the primary monitor, in twips at the screen's resolution.
class PrimaryScreen : public ScreenControl {
 public:
  explicit PrimaryScreen(double dpi) : dpi_(dpi) {}
  Twips Width() const override;
  Twips Height() const override;

 private:
  Gdk::Rectangle Geometry() const;
  double dpi_;
};

}  // namespace kelvo
