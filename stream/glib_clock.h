#pragma once

#include "stream/player_clock.h"

namespace kelvo {

// The player's clock on the default main context (GTK's): that loop must
// run for the timers to fire.
class GlibClock final : public PlayerClock {
 public:
  TimePoint Now() const override;
  TimerPtr After(std::chrono::milliseconds delay, std::function<void()> callback) override;
  TimerPtr Every(std::chrono::milliseconds period, std::function<void()> callback) override;
};

}  // namespace kelvo
