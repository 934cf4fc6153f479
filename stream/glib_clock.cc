/*
 * Implements the player's clock: Now reads the steady clock, and After and Every wrap a callback
 * in a timer scheduled with g_timeout_add on the default main context. Each firing goes through
 * the static Fire, which tells a repeating timer from a one-shot timer by the flag set at
 * construction.
 */
#include "stream/glib_clock.h"

#include <glib.h>

#include <utility>

#include "base/glib_ptr.h"

namespace kelvo {
namespace {

class GlibTimer final : public PlayerClock::Timer {
 public:
  GlibTimer(std::chrono::milliseconds delay, bool repeating, std::function<void()> callback)
      : repeating_(repeating),
        callback_(std::move(callback)),
        source_(g_timeout_add(static_cast<guint>(delay.count()), &GlibTimer::Fire, this)) {}

 private:
  // The callback runs from a copy, so it may drop this timer.
  static gboolean Fire(gpointer data) {
    auto* self = static_cast<GlibTimer*>(data);
    if (self->repeating_) {
      // Copied rather than moved, so that callback_ stays whole for the next period.
      const std::function<void()> callback = self->callback_;
      callback();
      return G_SOURCE_CONTINUE;
    }
    // The source ends by returning G_SOURCE_REMOVE, so its id is released here rather than left
    // for the timer's destruction to remove.
    self->source_.Release();
    // Moved out, since a one-shot timer never fires again.
    const std::function<void()> callback = std::move(self->callback_);
    callback();
    return G_SOURCE_REMOVE;
  }

  bool repeating_;
  std::function<void()> callback_;
  SourceId source_;
};

}  // namespace

PlayerClock::TimePoint GlibClock::Now() const { return std::chrono::steady_clock::now(); }

PlayerClock::TimerPtr GlibClock::After(std::chrono::milliseconds delay, std::function<void()> callback) {
  return std::make_unique<GlibTimer>(delay, false, std::move(callback));
}

PlayerClock::TimerPtr GlibClock::Every(std::chrono::milliseconds period, std::function<void()> callback) {
  return std::make_unique<GlibTimer>(period, true, std::move(callback));
}

}  // namespace kelvo
