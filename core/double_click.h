#pragma once

#include <cstdint>
#include <optional>

// Double clicks across the whole form. The toolkit pairs two presses into a
// double click only when both land on the same widget, but the second press
// of a double click on the play button lands on the stop button that has just
// taken its cell; so the form pairs presses itself, wherever they land.
namespace kelvo {

// A mouse-button press: which button, the server's time in milliseconds (it
// wraps after 49.7 days), and where on the screen.
struct Press {
  unsigned button;
  std::uint32_t time_ms;
  double root_x, root_y;
};

// The desktop's double-click time and distance (each axis, in pixels).
struct DoubleClickLimits {
  int time_ms;
  int distance_px;
};

class DoubleClickDetector {
 public:
  // Takes every press on the form, in order. True when this one is the second
  // of a double click: the same button as the press before it, sooner than the
  // double-click time after it and no farther than the distance on either
  // axis. The press after a double click starts anew, so presses alternate
  // click, double click, click...
  bool IsSecondPress(const Press& press, DoubleClickLimits limits);

 private:
  std::optional<Press> first_;  // the press the next one may pair with
};

}  // namespace kelvo
