/*
 * Returns the current delay and doubles the next, up to kMaxDelay: 1, 2, 4, 8, 16, 30, 30 s.
 */
#include "stream/retry_schedule.h"

#include <algorithm>

namespace kelvo {

std::chrono::seconds RetrySchedule::NextDelay() {
  const std::chrono::seconds delay = next_;
  next_ = std::min(next_ * 2, kMaxDelay);
  return delay;
}

void RetrySchedule::Reset() { next_ = kFirstDelay; }

}  // namespace kelvo
