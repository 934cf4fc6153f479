/*
 * Checks the waits RetrySchedule hands out between retries: each NextDelay doubles the last wait
 * from one second up to a ceiling of thirty, and Reset takes the sequence back to its start.
 */
#include "stream/retry_schedule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace kelvo {
namespace {

using std::chrono::seconds;

// Each call advances the same schedule, and a count of zero takes nothing and leaves the schedule
// as it was.
std::vector<seconds> TakeDelays(RetrySchedule& schedule, int count) {
  std::vector<seconds> delays;
  delays.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    delays.push_back(schedule.NextDelay());
  }
  return delays;
}

TEST(RetryScheduleTest, DoublesFromOneSecondAndStaysAtThirty) {
  RetrySchedule schedule;
  // After 16 the next doubling would give 32, so the sixth delay is held at 30 and stays there.
  const std::vector<seconds> expected = {seconds(1),  seconds(2),  seconds(4),  seconds(8),
                                         seconds(16), seconds(30), seconds(30), seconds(30)};
  EXPECT_EQ(TakeDelays(schedule, static_cast<int>(expected.size())), expected);
}

TEST(RetryScheduleTest, ResetStartsAgainFromOneSecond) {
  // Reset at the start, mid-way and once capped.
  for (const int tries_before_reset : {0, 3, 12}) {
    SCOPED_TRACE(tries_before_reset);
    RetrySchedule schedule;
    TakeDelays(schedule, tries_before_reset);
    schedule.Reset();
    EXPECT_EQ(TakeDelays(schedule, 3), (std::vector<seconds>{seconds(1), seconds(2), seconds(4)}));
  }
}

}  // namespace
}  // namespace kelvo
