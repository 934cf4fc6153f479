#include "core/double_click.h"

#include <cmath>

namespace kelvo {

bool DoubleClickDetector::IsSecondPress(const Press& press, DoubleClickLimits limits) {
  bool second = false;
  if (first_ && first_->button == press.button) {
    // Unsigned subtraction keeps the interval right across the clock's wrap;
    // a press stamped before the first one reads as far later, never paired.
    const std::uint32_t elapsed = press.time_ms - first_->time_ms;
    second = static_cast<std::int64_t>(elapsed) < limits.time_ms &&
             std::abs(press.root_x - first_->root_x) <= limits.distance_px &&
             std::abs(press.root_y - first_->root_y) <= limits.distance_px;
  }
  if (second) {
    first_.reset();
  } else {
    first_ = press;
  }
  return second;
}

}  // namespace kelvo
