/*
 * Checks IsSilent on the same sine in four sample formats, and the LeadIn state. After Arm, Judge
 * drops silent frames until the first sound, reported as kFirstKept, or until the bound; each
 * dropped frame's duration is added to skipped(). From then on, and before any Arm, every frame is
 * kept. A new Arm starts the count over.
 */
#include "stream/lead_in.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace kelvo {
namespace {

using std::chrono::milliseconds;
using Verdict = LeadIn::Verdict;

constexpr milliseconds kFrame{26};  // one MP3 frame, near enough

// A 1 kHz sine at `dbfs` (peak), 10 ms at 44.1 kHz, stereo, as `Sample`.
template <typename Sample>
std::vector<Sample> Sine(double dbfs, double full_scale) {
  std::vector<Sample> samples;
  // Converts peak dBFS to amplitude: 10^(dbfs/20) times full scale. For example, -20 dBFS with
  // full scale 32767 gives 3276.7.
  const double peak = std::pow(10.0, dbfs / 20.0) * full_scale;
  for (int i = 0; i < 441; ++i) {
    const auto value = static_cast<Sample>(peak * std::sin(2 * std::numbers::pi * 1000 * i / 44100.0));
    samples.push_back(value);
    samples.push_back(value);
  }
  return samples;
}

template <typename Sample>
bool SilentSine(double dbfs, double full_scale, SampleFormat format) {
  const std::vector<Sample> samples = Sine<Sample>(dbfs, full_scale);
  // The samples are passed as raw bytes, and the format tells IsSilent how to read them.
  return IsSilent(std::as_bytes(std::span(samples)), format);
}

struct LevelCase {
  double peak_dbfs;
  bool silent;  // a sine's RMS is 3 dB under its peak
};

void PrintTo(const LevelCase& level, std::ostream* out) {
  *out << level.peak_dbfs << " dBFS peak" << (level.silent ? ", silent" : "");
}

class SilenceTest : public ::testing::TestWithParam<LevelCase> {};

TEST_P(SilenceTest, IsTheSameInEveryFormatTheOutputTakes) {
  const auto [dbfs, silent] = GetParam();
  EXPECT_EQ(SilentSine<std::int16_t>(dbfs, 32767, SampleFormat::kS16), silent);
  EXPECT_EQ(SilentSine<std::int32_t>(dbfs, 2147483647.0, SampleFormat::kS32), silent);
  EXPECT_EQ(SilentSine<float>(dbfs, 1.0, SampleFormat::kF32), silent);
  EXPECT_EQ(SilentSine<double>(dbfs, 1.0, SampleFormat::kF64), silent);
}

INSTANTIATE_TEST_SUITE_P(Levels, SilenceTest,
                         ::testing::Values(LevelCase{-120, true},  // digital near-silence
                                           LevelCase{-60, true},   // a starved MP3 frame's faint noise
                                           LevelCase{-48, true},   // just under the line, RMS -51
                                           LevelCase{-45, false},  // just over it, RMS -48
                                           LevelCase{-20, false}, LevelCase{0, false}),
                         [](const ::testing::TestParamInfo<LevelCase>& info) {
                           // The negated peak is cast to int, so -48 becomes
                           // "Peak48dBBelowFullScale" and 0 becomes "Peak0dBBelowFullScale".
                           return "Peak" + std::to_string(static_cast<int>(-info.param.peak_dbfs)) +
                                  "dBBelowFullScale";
                         });

TEST(SilentBlockTest, ZerosAreSilentAndAFormatNotReadNeverIs) {
  const std::vector<std::int16_t> zeros(882, 0);
  EXPECT_TRUE(IsSilent(std::as_bytes(std::span(zeros)), SampleFormat::kS16));
  // The same all-zero bytes are never judged silent under a format IsSilent does not read.
  EXPECT_FALSE(IsSilent(std::as_bytes(std::span(zeros)), SampleFormat::kOther));
}

TEST(LeadInTest, DropsTheSilentStartAndPlaysFromTheFirstSound) {
  LeadIn lead_in;
  lead_in.Arm();
  EXPECT_EQ(lead_in.Judge(true, kFrame), Verdict::kDrop);
  EXPECT_EQ(lead_in.Judge(false, kFrame), Verdict::kFirstKept);
  EXPECT_EQ(lead_in.skipped(), kFrame);
  // Silence in the programme, after its first sound, is played.
  EXPECT_EQ(lead_in.Judge(true, kFrame), Verdict::kKeep);
  EXPECT_EQ(lead_in.Judge(false, kFrame), Verdict::kKeep);
  EXPECT_EQ(lead_in.skipped(), kFrame);
}

TEST(LeadInTest, AStreamThatStartsWithSoundLosesNothing) {
  LeadIn lead_in;
  lead_in.Arm();
  EXPECT_EQ(lead_in.Judge(false, kFrame), Verdict::kFirstKept);
  EXPECT_EQ(lead_in.skipped(), milliseconds(0));
  EXPECT_EQ(lead_in.Judge(true, kFrame), Verdict::kKeep);
}

// A station on air with silence is played all the same, after at most the
// bound: the output must start whatever the station sends.
TEST(LeadInTest, SilenceIsDroppedOnlyUpToTheBound) {
  LeadIn lead_in;
  lead_in.Arm();
  int dropped = 0;
  // The assertion below stops the loop if the drops never end.
  while (lead_in.Judge(true, kFrame) == Verdict::kDrop) {
    ++dropped;
    ASSERT_LT(dropped, 10);
  }
  // Three drops of 26 ms skip 78 ms, which must not exceed kMaxSkip.
  EXPECT_EQ(dropped, 3);
  EXPECT_LE(lead_in.skipped(), LeadIn::kMaxSkip);
  EXPECT_EQ(lead_in.Judge(true, kFrame), Verdict::kKeep);
}

TEST(LeadInTest, EachPlayStartsItsOwnCount) {
  LeadIn lead_in;
  // Without Arm, even a silent frame is kept.
  EXPECT_EQ(lead_in.Judge(true, kFrame), Verdict::kKeep) << "nothing is dropped before a play";
  lead_in.Arm();
  lead_in.Judge(true, kFrame);
  lead_in.Judge(true, kFrame);
  lead_in.Judge(false, kFrame);
  // Arming again clears skipped() and makes a silent frame droppable once more.
  lead_in.Arm();
  EXPECT_EQ(lead_in.skipped(), milliseconds(0));
  EXPECT_EQ(lead_in.Judge(true, kFrame), Verdict::kDrop);
  EXPECT_EQ(lead_in.Judge(false, kFrame), Verdict::kFirstKept);
  EXPECT_EQ(lead_in.skipped(), kFrame);
}

}  // namespace
}  // namespace kelvo
