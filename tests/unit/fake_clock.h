/*
 * Implements PlayerClock so that After and Every both append a shared Entry to one list and hand
 * back a Timer holding that same entry. Destroying the Timer marks the entry not live, so dropping
 * a TimerPtr cancels it. The entry itself stays in the list.
 */
#pragma once

// A hand-driven clock for the policies that run on PlayerClock: time moves
// only when the test says, and every timer fires exactly when due.
#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "stream/player_clock.h"

namespace kelvo::testing {

class FakeClock final : public PlayerClock {
 public:
  TimePoint Now() const override { return now_; }
  TimerPtr After(std::chrono::milliseconds delay, std::function<void()> callback) override {
    return Add(delay, std::chrono::milliseconds(0), std::move(callback));
  }
  TimerPtr Every(std::chrono::milliseconds period, std::function<void()> callback) override {
    return Add(period, period, std::move(callback));
  }

  // Moves time on, firing each timer as it falls due, earliest first.
  void Advance(std::chrono::milliseconds duration) {
    const TimePoint end = now_ + duration;
    // Each pass picks the earliest live entry due by the end of the step. This means timers added
    // or rescheduled by a callback also fire within this Advance if they fall due in time.
    while (const std::shared_ptr<Entry> next = NextDue(end)) {
      now_ = next->due;
      // The callback is copied before it runs, so the callback may safely cancel its own timer or
      // add new ones.
      const std::function<void()> callback = next->callback;
      // After gives a zero period, which makes the timer one-shot. A periodic timer is moved on
      // before its callback runs; for example, Every(100ms) followed by Advance(250ms) fires
      // twice.
      if (next->period.count() > 0) {
        next->due += next->period;
      } else {
        next->live = false;
      }
      callback();
    }
    // Time reaches the end of the step even when no timer was due.
    now_ = end;
  }

  std::size_t live_timers() const {
    std::size_t count = 0;
    for (const auto& entry : entries_) {
      count += entry->live ? 1 : 0;
    }
    return count;
  }

 private:
  struct Entry {
    TimePoint due;
    std::chrono::milliseconds period;
    std::function<void()> callback;
    bool live = true;
  };
  class Timer final : public PlayerClock::Timer {
   public:
    explicit Timer(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
    ~Timer() override { entry_->live = false; }

   private:
    std::shared_ptr<Entry> entry_;
  };

  TimerPtr Add(std::chrono::milliseconds delay, std::chrono::milliseconds period,
               std::function<void()> callback) {
    entries_.push_back(std::make_shared<Entry>(Entry{now_ + delay, period, std::move(callback)}));
    return std::make_unique<Timer>(entries_.back());
  }
  std::shared_ptr<Entry> NextDue(TimePoint end) const {
    std::shared_ptr<Entry> next;
    for (const auto& entry : entries_) {
      // The strict less-than keeps the earlier-added entry on ties, so timers due at the same
      // moment fire in creation order.
      if (entry->live && entry->due <= end && (!next || entry->due < next->due)) {
        next = entry;
      }
    }
    return next;
  }

  // Time starts one hour past TimePoint(), so Now() is never the zero time point.
  TimePoint now_ = TimePoint() + std::chrono::hours(1);
  std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace kelvo::testing
