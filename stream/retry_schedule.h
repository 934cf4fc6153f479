#pragma once

#include <chrono>

namespace kelvo {

// How long to wait before each new try at a stream that failed: 1 s, then
// twice as long each time, never more than 30 s, so a server that is down is
// neither hammered nor left alone for long. Pure arithmetic, no clock.
class RetrySchedule {
 public:
  static constexpr std::chrono::seconds kFirstDelay{1};
  static constexpr std::chrono::seconds kMaxDelay{30};

  // The wait before the next try; each call moves one step along.
  std::chrono::seconds NextDelay();
  // Starts again from the first delay: call once the stream works.
  void Reset();

 private:
  std::chrono::seconds next_ = kFirstDelay;
};

}  // namespace kelvo
