#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace kelvo {

// The time and the timers the media player's policy runs on: the main
// loop's in the program, a hand-driven one in tests.
class PlayerClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // A pending timer; dropping it cancels it, also from its own callback.
  class Timer {
   public:
    virtual ~Timer() = default;
  };
  using TimerPtr = std::unique_ptr<Timer>;

  virtual ~PlayerClock() = default;

  virtual TimePoint Now() const = 0;
  // Calls `callback` once, `delay` from now.
  virtual TimerPtr After(std::chrono::milliseconds delay, std::function<void()> callback) = 0;
  // Calls `callback` every `period` from now on.
  virtual TimerPtr Every(std::chrono::milliseconds period, std::function<void()> callback) = 0;
};

}  // namespace kelvo
