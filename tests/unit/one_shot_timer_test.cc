// The one-shot timer on the real default main context, as the engine and the
// resume watch use it. No display needed.
#include "base/one_shot_timer.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kelvo {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kDelay{10};
// A timer that has not gone idle by then never will.
constexpr milliseconds kGiveUp{5000};

// What a case's timer did, and where it is reached from; the timer may be
// destroyed by the case itself.
struct TimerWorld {
  std::optional<OneShotTimer> timer{std::in_place};
  std::vector<std::string> log;

  bool armed() const { return timer && static_cast<bool>(*timer); }

  // Starts the timer to run `then` when it fires, and log `name`.
  void StartLogging(const std::string& name, void (*then)(TimerWorld&) = nullptr) {
    timer->Start(kDelay, [this, name, then] {
      // Its callback finds the timer idle, as a callback that asks whether
      // it is still due must.
      const bool armed_when_fired = armed();
      if (then != nullptr) {
        then(*this);
      }
      // What the callback captured outlives whatever it did to its timer.
      log.push_back(armed_when_fired ? name + " (still armed)" : name);
    });
  }
};

// Runs the default main context until `done` holds; false if it never does.
template <typename Done>
bool RunUntil(Done done, milliseconds limit = kGiveUp) {
  bool timed_out = false;
  const guint guard = g_timeout_add(
      static_cast<guint>(limit.count()),
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out);
  while (!done() && !timed_out) {
    g_main_context_iteration(nullptr, TRUE);
  }
  if (!timed_out) {
    g_source_remove(guard);
  }
  return done();
}

// Runs the main loop well past every delay a case's timer was given. A
// source left behind was added before this one and falls due earlier, so it
// is dispatched before this returns.
void RunPastEveryDelay() {
  RunUntil([] { return false; }, 5 * kDelay);
}

struct TimerCase {
  const char* name;
  // Done to the world right after the timer is started.
  void (*after_start)(TimerWorld&);
  // Done by the first callback as it fires.
  void (*on_fire)(TimerWorld&);
  std::vector<std::string> expected_log;
};

void PrintTo(const TimerCase& timer_case, std::ostream* out) { *out << timer_case.name; }

const TimerCase kTimerCases[] = {
    {"FiresOnce", nullptr, nullptr, {"fired"}},
    {"CancelledBeforeFiring", [](TimerWorld& world) { world.timer->Cancel(); }, nullptr, {}},
    {"DestroyedBeforeFiring", [](TimerWorld& world) { world.timer.reset(); }, nullptr, {}},
    {"StartedAgainBeforeFiringRunsOnlyTheNewCallback",
     [](TimerWorld& world) { world.StartLogging("replacement"); },
     nullptr,
     {"replacement"}},
    {"RestartedFromItsCallback",
     nullptr,
     [](TimerWorld& world) { world.StartLogging("again"); },
     {"fired", "again"}},
    {"CancelledFromItsCallback", nullptr, [](TimerWorld& world) { world.timer->Cancel(); }, {"fired"}},
    {"RestartedThenCancelledFromItsCallback",
     nullptr,
     [](TimerWorld& world) {
       world.StartLogging("again");
       world.timer->Cancel();
     },
     {"fired"}},
    {"DestroyedFromItsCallback", nullptr, [](TimerWorld& world) { world.timer.reset(); }, {"fired"}},
};

class OneShotTimerTest : public ::testing::TestWithParam<TimerCase> {};

TEST_P(OneShotTimerTest, RunsItsCallbackAsToldAndGoesIdle) {
  const TimerCase& timer_case = GetParam();
  TimerWorld world;
  world.StartLogging("fired", timer_case.on_fire);
  if (world.timer) {
    EXPECT_TRUE(world.armed());
  }
  if (timer_case.after_start != nullptr) {
    timer_case.after_start(world);
  }

  ASSERT_TRUE(RunUntil([&world] { return !world.armed(); })) << "the timer never went idle";
  RunPastEveryDelay();
  EXPECT_EQ(world.log, timer_case.expected_log);
  EXPECT_FALSE(world.armed());
}

INSTANTIATE_TEST_SUITE_P(Cases, OneShotTimerTest, ::testing::ValuesIn(kTimerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A delay in whole seconds is GLib's coarse timer, which may fire a fraction
// of a second early or late; never a thousand times early.
TEST(OneShotTimerSecondsTest, FiresOnceAboutThatManySecondsLater) {
  OneShotTimer timer;
  int fired = 0;
  const auto start = std::chrono::steady_clock::now();
  timer.Start(std::chrono::seconds(1), [&fired] { ++fired; });
  EXPECT_TRUE(timer);

  ASSERT_TRUE(RunUntil([&timer] { return !timer; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(500));
  EXPECT_EQ(fired, 1);
}

}  // namespace
}  // namespace kelvo
