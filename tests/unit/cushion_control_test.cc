// The cushion's control on a hand-driven clock against a cushion that fills
// as the server sends and empties as the stream plays: hours of drift run
// in milliseconds, and every tempo it asks for is seen.
#include "stream/cushion_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <ostream>
#include <vector>

#include "tests/unit/fake_clock.h"

namespace kelvo {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr milliseconds kTick{100};
// A change of tempo this small between two steps a second apart is not heard.
constexpr double kInaudibleStep = 0.005;

// Audio in hand: the server adds `arrival` seconds of audio a second (1.005
// for a server clock 0.5 % fast), the output takes `tempo` seconds a second.
struct FakeCushion {
  double level_s = 1.0;
  double arrival = 1.0;
  bool readable = true;
};

class CushionControlTest : public ::testing::Test {
 protected:
  CushionControlTest()
      : control_(
            clock_,
            [this]() -> std::optional<milliseconds> {
              if (!cushion_.readable) {
                return std::nullopt;
              }
              return milliseconds(static_cast<long>(cushion_.level_s * 1000));
            },
            [this](double tempo) { tempos_.push_back(tempo); }) {}

  // Runs for `duration`, the server sending unless `frozen`, and checks each
  // tempo asked for on the way: within 1 %, and in steps no one hears.
  void Run(milliseconds duration, bool frozen = false) {
    for (milliseconds run(0); run < duration; run += kTick) {
      const std::size_t asked = tempos_.size();
      clock_.Advance(kTick);
      const double seconds = std::chrono::duration<double>(kTick).count();
      cushion_.level_s += ((frozen ? 0.0 : cushion_.arrival) - control_.tempo()) * seconds;
      lowest_ = std::min(lowest_, cushion_.level_s);
      highest_ = std::max(highest_, cushion_.level_s);
      for (std::size_t i = asked; i < tempos_.size(); ++i) {
        ASSERT_GE(tempos_[i], CushionControl::kSlowest);
        ASSERT_LE(tempos_[i], CushionControl::kFastest);
        ASSERT_LE(std::abs(tempos_[i] - previous_tempo_), kInaudibleStep) << "a step in tempo at " << i;
        previous_tempo_ = tempos_[i];
      }
    }
  }
  void ResetExtremes() { lowest_ = highest_ = cushion_.level_s; }
  double target_s() const { return std::chrono::duration<double>(CushionControl::kTarget).count(); }
  double band_s() const { return std::chrono::duration<double>(CushionControl::kBand).count(); }

  testing::FakeClock clock_;
  FakeCushion cushion_;
  std::vector<double> tempos_;
  CushionControl control_;
  double previous_tempo_ = 1.0;
  double lowest_ = 1e9;
  double highest_ = -1e9;
};

TEST_F(CushionControlTest, GrowsFromTheServersBurstToTheTargetThenPlaysAtNormalSpeed) {
  control_.Start();
  std::vector<double> after_minutes;
  for (int minute = 0; minute < 20; ++minute) {
    Run(minutes(1));
    after_minutes.push_back(cushion_.level_s);
  }
  // Slowed by 1 % soon after the start: 0.6 s more a minute.
  EXPECT_GT(after_minutes[0], 1.5);
  EXPECT_GT(after_minutes[2], 2.6);
  EXPECT_GT(after_minutes[9], 6.5);
  EXPECT_TRUE(std::is_sorted(after_minutes.begin(), after_minutes.end()));
  EXPECT_NEAR(cushion_.level_s, target_s(), 0.5);
  EXPECT_EQ(control_.tempo(), 1.0) << "normal speed once the target is held";
  EXPECT_EQ(*std::min_element(tempos_.begin(), tempos_.end()), CushionControl::kSlowest);
  EXPECT_LE(*std::max_element(tempos_.begin(), tempos_.end()), 1.0) << "never faster while growing";
  EXPECT_GT(lowest_, 0.5) << "the cushion never ran dry";
}

TEST_F(CushionControlTest, ACushionAboveTheBandPlaysFasterDownToTheTarget) {
  cushion_.level_s = 14.0;  // a server that sends a long burst
  control_.Start();
  Run(minutes(20));
  EXPECT_NEAR(cushion_.level_s, target_s(), 0.5);
  EXPECT_EQ(control_.tempo(), 1.0);
  EXPECT_EQ(*std::max_element(tempos_.begin(), tempos_.end()), CushionControl::kFastest);
}

struct DriftCase {
  const char* name;
  double server_clock;  // seconds of audio the server sends a second
};
std::ostream& operator<<(std::ostream& out, const DriftCase& drift) { return out << drift.name; }

class HoldsAgainstDrift : public CushionControlTest, public ::testing::WithParamInterface<DriftCase> {};

// Over hours the cushion neither runs dry nor grows without bound: it stays
// within the band, give or take the part of the drift that the tempo's
// proportional answer leaves.
TEST_P(HoldsAgainstDrift, ForHours) {
  control_.Start();
  Run(minutes(20));
  cushion_.arrival = GetParam().server_clock;
  ResetExtremes();
  Run(minutes(240));
  EXPECT_GT(lowest_, target_s() - band_s() - 0.3);
  EXPECT_LT(highest_, target_s() + band_s() + 0.3);
  EXPECT_NEAR(control_.tempo(), GetParam().server_clock, 0.002) << "the tempo follows the server's clock";
}

INSTANTIATE_TEST_SUITE_P(ServerClocks, HoldsAgainstDrift,
                         ::testing::Values(DriftCase{"HalfAPercentFast", 1.005},
                                           DriftCase{"HalfAPercentSlow", 0.995},
                                           DriftCase{"ALittleUnderTheMostFast", 1.008},
                                           DriftCase{"ALittleUnderTheMostSlow", 0.992}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CushionControlTest, AFreezeEatsIntoTheCushionAndItsCatchUpRestoresItWithoutOvershoot) {
  control_.Start();
  Run(minutes(20));
  const double before = cushion_.level_s;
  Run(seconds(6), /*frozen=*/true);
  cushion_.level_s += 6.0;  // the server sends what it held back at once
  ResetExtremes();
  Run(minutes(2));
  EXPECT_LT(highest_, target_s() + band_s()) << "no correction the wrong way after the catch-up";
  EXPECT_NEAR(cushion_.level_s, before, 0.5);
  EXPECT_EQ(control_.tempo(), 1.0);
}

TEST_F(CushionControlTest, WithNoCushionToReadItPlaysAtNormalSpeed) {
  cushion_.readable = false;
  control_.Start();
  Run(minutes(2));
  EXPECT_TRUE(tempos_.empty());
}

TEST_F(CushionControlTest, StopReturnsToNormalSpeedAtOnceAndAsksNothingMore) {
  control_.Start();
  Run(seconds(20));
  ASSERT_LT(control_.tempo(), 1.0);
  control_.Stop();
  ASSERT_FALSE(tempos_.empty());
  EXPECT_EQ(tempos_.back(), 1.0);
  const std::size_t asked = tempos_.size();
  clock_.Advance(minutes(1));
  EXPECT_EQ(tempos_.size(), asked);
  EXPECT_EQ(clock_.live_timers(), 0U);
}

}  // namespace
}  // namespace kelvo
