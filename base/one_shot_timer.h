#pragma once

#include <glib.h>

#include <chrono>
#include <functional>
#include <utility>

#include "base/glib_ptr.h"

namespace kelvo {

// A callback run once on the default main context after a delay, owned like
// any other resource: cancelled when its owner goes. The callback may start
// the timer again, cancel it, or destroy it (with its owner): it runs from a
// copy, with the timer already idle.
class OneShotTimer {
 public:
  OneShotTimer() = default;
  ~OneShotTimer() { Cancel(); }
  // The main context holds the timer's address.
  OneShotTimer(const OneShotTimer&) = delete;
  OneShotTimer& operator=(const OneShotTimer&) = delete;

  // Runs `callback` (not empty) once after `delay`, in place of whatever was
  // due before.
  void Start(std::chrono::milliseconds delay, std::function<void()> callback) {
    Arm(std::move(callback));
    source_ = SourceId(g_timeout_add(static_cast<guint>(delay.count()), &OneShotTimer::Fire, this));
  }
  // The same on GLib's coarse clock, which wakes the process together with
  // the other timers due in the same second: for a limit where a fraction of a
  // second either way does not matter.
  void Start(std::chrono::seconds delay, std::function<void()> callback) {
    Arm(std::move(callback));
    source_ = SourceId(g_timeout_add_seconds(static_cast<guint>(delay.count()), &OneShotTimer::Fire, this));
  }

  void Cancel() {
    source_.Reset();
    callback_ = nullptr;
  }

  // Whether the callback is still due.
  explicit operator bool() const { return static_cast<bool>(source_); }

 private:
  void Arm(std::function<void()> callback) {
    Cancel();
    callback_ = std::move(callback);
  }

  static gboolean Fire(gpointer data) {
    auto* self = static_cast<OneShotTimer*>(data);
    self->source_.Release();
    const std::function<void()> callback = std::exchange(self->callback_, nullptr);
    callback();  // `self` may be gone from here on
    return G_SOURCE_REMOVE;
  }

  std::function<void()> callback_;
  SourceId source_;
};

}  // namespace kelvo
