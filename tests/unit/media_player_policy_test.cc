// The media player's policy (when to try again, when a stream has stalled,
// when the listener has stopped) on a hand-driven clock against an engine
// that does what the test says: every pause is exact, and no test waits.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "stream/media_player.h"
#include "tests/unit/fake_clock.h"

namespace kelvo {
namespace {

using testing::FakeClock;

using std::chrono::milliseconds;
using std::chrono::seconds;

// Does nothing by itself: the test plays audio, fails or ends the attempt.
class FakeEngine final : public StreamEngine {
 public:
  explicit FakeEngine(const FakeClock& clock) : clock_(clock) {}

  void SetOutcomeHandler(OutcomeHandler handler) override { handler_ = std::move(handler); }
  bool Open(const std::string& url) override {
    opens.push_back(clock_.Now());
    urls.push_back(url);
    open = starts;
    return starts;
  }
  bool Reconnect() override {
    ++reconnects;
    return Open(urls.empty() ? std::string() : urls.back());
  }
  void Stop() override {
    open = false;
    ++stops;
  }
  std::uint64_t AudioBuffersSeen() const override { return buffers; }

  // As the real engine: an outcome only while an attempt is open.
  void Report(Outcome outcome) {
    if (open && handler_) {
      handler_(outcome);
    }
  }

  bool starts = true;
  bool open = false;
  int reconnects = 0;  // opens that kept the audio in hand
  int stops = 0;
  std::uint64_t buffers = 0;
  std::vector<PlayerClock::TimePoint> opens;
  std::vector<std::string> urls;

 private:
  const FakeClock& clock_;
  OutcomeHandler handler_;
};

constexpr const char* kUrl = "https://stream.example/stream";

class MediaPlayerPolicyTest : public ::testing::Test {
 protected:
  // Audio reaching the output for `duration`, a buffer every 100 ms.
  void PlayAudio(milliseconds duration) {
    for (milliseconds played(0); played < duration; played += milliseconds(100)) {
      ++engine_.buffers;
      clock_.Advance(milliseconds(100));
    }
  }

  // Seconds from each open to the next.
  std::vector<double> Pauses() const {
    std::vector<double> pauses;
    for (std::size_t i = 1; i < engine_.opens.size(); ++i) {
      pauses.push_back(std::chrono::duration<double>(engine_.opens[i] - engine_.opens[i - 1]).count());
    }
    return pauses;
  }

  // Fails the open attempt and returns how long until the next open.
  milliseconds FailAndTimeTheNextOpen() {
    const std::size_t opens = engine_.opens.size();
    const PlayerClock::TimePoint failed = clock_.Now();
    engine_.Report(StreamEngine::Outcome::kFailed);
    clock_.Advance(milliseconds(0));
    for (int step = 0; step < 600 && engine_.opens.size() == opens; ++step) {
      clock_.Advance(milliseconds(100));
    }
    return std::chrono::duration_cast<milliseconds>(clock_.Now() - failed);
  }

  FakeClock clock_;
  FakeEngine engine_{clock_};
};

TEST_F(MediaPlayerPolicyTest, FailedAttemptsAreRetriedAfterGrowingPauses) {
  MediaPlayer player(engine_, clock_);
  player.SetUrl(kUrl);
  std::vector<milliseconds> pauses;
  for (int attempt = 0; attempt < 7; ++attempt) {
    pauses.push_back(FailAndTimeTheNextOpen());
    EXPECT_TRUE(engine_.open);
  }
  const std::vector<milliseconds> expected = {seconds(1),  seconds(2),  seconds(4), seconds(8),
                                              seconds(16), seconds(30), seconds(30)};
  EXPECT_EQ(pauses, expected);
  EXPECT_EQ(engine_.urls, std::vector<std::string>(8, kUrl));
}

TEST_F(MediaPlayerPolicyTest, AnAttemptThatCannotStartIsRetried) {
  engine_.starts = false;
  MediaPlayer player(engine_, clock_);
  player.SetUrl(kUrl);
  EXPECT_TRUE(player.retry_pending());
  clock_.Advance(milliseconds(999));
  EXPECT_EQ(engine_.opens.size(), 1u);
  clock_.Advance(milliseconds(1));
  EXPECT_EQ(engine_.opens.size(), 2u);
}

// After two failures (1 s, 2 s), an attempt plays for a while, then its
// stream ends: after steady playing it is connected again at once, and
// the back-off starts again.
struct PlayedCase {
  const char* name;
  milliseconds played;
  StreamEngine::Outcome outcome;
  milliseconds expected_pause;
};

void PrintTo(const PlayedCase& played, std::ostream* out) { *out << played.name; }

class BackOffAfterPlaying : public MediaPlayerPolicyTest, public ::testing::WithParamInterface<PlayedCase> {};

TEST_P(BackOffAfterPlaying, StartsAgainOnlyAfterSteadyPlaying) {
  const PlayedCase& played = GetParam();
  MediaPlayer player(engine_, clock_);
  player.SetUrl(kUrl);
  ASSERT_EQ(FailAndTimeTheNextOpen(), seconds(1));
  ASSERT_EQ(FailAndTimeTheNextOpen(), seconds(2));

  PlayAudio(played.played);
  const PlayerClock::TimePoint stopped = clock_.Now();
  engine_.Report(played.outcome);
  if (played.expected_pause.count() > 0) {
    clock_.Advance(played.expected_pause - milliseconds(1));
    EXPECT_EQ(engine_.opens.size(), 3u);
  }
  clock_.Advance(std::min(played.expected_pause, milliseconds(1)));
  ASSERT_EQ(engine_.opens.size(), 4u);
  EXPECT_EQ(engine_.opens.back() - stopped, played.expected_pause);
  // Connected again, never stopped: the audio in hand played on meanwhile.
  EXPECT_EQ(engine_.reconnects, 3);
  EXPECT_EQ(engine_.stops, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BackOffAfterPlaying,
    ::testing::Values(PlayedCase{"AMoment", milliseconds(500), StreamEngine::Outcome::kEnded, seconds(4)},
                      PlayedCase{"ThreeSeconds", seconds(3), StreamEngine::Outcome::kFailed, seconds(4)},
                      PlayedCase{"SevenSeconds", seconds(7), StreamEngine::Outcome::kEnded, seconds(0)},
                      PlayedCase{"AMinute", seconds(60), StreamEngine::Outcome::kFailed, seconds(0)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MediaPlayerPolicyTest, AStreamWithoutAudioForTenSecondsIsOpenedAgain) {
  // The connection stays open and says nothing; only the output knows.
  MediaPlayer player(engine_, clock_);
  player.SetUrl(kUrl);
  PlayAudio(seconds(30));
  EXPECT_EQ(engine_.opens.size(), 1u) << "reopened while audio flowed";
  const PlayerClock::TimePoint last_audio = clock_.Now();

  // Ten seconds without audio (the watchdog's tick falls on the last audio
  // here); after steady playing, connected again at once.
  clock_.Advance(seconds(10) - milliseconds(1));
  EXPECT_EQ(engine_.opens.size(), 1u);
  clock_.Advance(milliseconds(1));
  ASSERT_EQ(engine_.opens.size(), 2u);
  EXPECT_EQ(engine_.opens.back() - last_audio, seconds(10));
  EXPECT_EQ(engine_.reconnects, 1);
}

TEST_F(MediaPlayerPolicyTest, AnAttemptThatNeverPlaysIsGivenUpAfterTenSeconds) {
  MediaPlayer player(engine_, clock_);
  player.SetUrl(kUrl);
  clock_.Advance(seconds(10) - milliseconds(1));
  EXPECT_FALSE(player.retry_pending());
  clock_.Advance(milliseconds(1));
  EXPECT_TRUE(player.retry_pending());
}

TEST_F(MediaPlayerPolicyTest, AFailureThenAnEndAreOneRetry) {
  MediaPlayer player(engine_, clock_);
  player.SetUrl(kUrl);
  engine_.Report(StreamEngine::Outcome::kFailed);
  engine_.open = true;  // the end was reported before the engine stopped
  engine_.Report(StreamEngine::Outcome::kEnded);
  clock_.Advance(seconds(1));
  EXPECT_EQ(engine_.opens.size(), 2u);
  PlayAudio(seconds(20));
  EXPECT_EQ(engine_.opens.size(), 2u);
}

TEST_F(MediaPlayerPolicyTest, PlayingAgainWhileARetryIsPendingOpensAtOnceWithTheBackOffAfresh) {
  MediaPlayer player(engine_, clock_);
  player.SetUrl(kUrl);
  FailAndTimeTheNextOpen();
  FailAndTimeTheNextOpen();
  engine_.Report(StreamEngine::Outcome::kFailed);  // the next pause would be 4 s
  player.Close();
  player.SetUrl(kUrl);
  EXPECT_EQ(engine_.opens.size(), 4u);
  EXPECT_FALSE(player.retry_pending());
  EXPECT_EQ(FailAndTimeTheNextOpen(), seconds(1));
}

// The way to the server changed (a wake from sleep, a network change): a
// wanted stream is opened again at once, however it was doing, and the next
// failure pauses as briefly as the first one.
enum class StreamBefore { kPlaying, kSilentOnALiveConnection, kWaitingEightSecondsToRetry };

class ReopenWhile : public MediaPlayerPolicyTest, public ::testing::WithParamInterface<StreamBefore> {};

TEST_P(ReopenWhile, OpensAtOnceWithTheBackOffAfresh) {
  MediaPlayer player(engine_, clock_);
  player.SetUrl(kUrl);
  switch (GetParam()) {
    case StreamBefore::kPlaying:
      PlayAudio(seconds(20));
      break;
    case StreamBefore::kSilentOnALiveConnection:
      clock_.Advance(seconds(3));
      break;
    case StreamBefore::kWaitingEightSecondsToRetry:
      for (int failure = 0; failure < 3; ++failure) {
        FailAndTimeTheNextOpen();
      }
      engine_.Report(StreamEngine::Outcome::kFailed);
      ASSERT_TRUE(player.retry_pending());
      break;
  }
  const std::size_t opens = engine_.opens.size();

  player.Reopen();
  EXPECT_EQ(engine_.opens.size(), opens + 1);
  EXPECT_TRUE(engine_.open);
  EXPECT_FALSE(player.retry_pending());
  EXPECT_EQ(FailAndTimeTheNextOpen(), seconds(1));
}

std::string CaseName(const ::testing::TestParamInfo<StreamBefore>& info) {
  constexpr std::array<const char*, 3> kNames = {"Playing", "SilentOnALiveConnection",
                                                 "WaitingEightSecondsToRetry"};
  return kNames.at(static_cast<std::size_t>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Cases, ReopenWhile,
                         ::testing::Values(StreamBefore::kPlaying, StreamBefore::kSilentOnALiveConnection,
                                           StreamBefore::kWaitingEightSecondsToRetry),
                         CaseName);

TEST_F(MediaPlayerPolicyTest, ReopenLeavesAStoppedPlayerStopped) {
  MediaPlayer never_played(engine_, clock_);
  never_played.Reopen();
  EXPECT_TRUE(engine_.opens.empty());

  MediaPlayer stopped(engine_, clock_);
  stopped.SetUrl(kUrl);
  engine_.Report(StreamEngine::Outcome::kFailed);
  stopped.Close();
  stopped.Reopen();
  clock_.Advance(seconds(60));
  EXPECT_EQ(engine_.opens.size(), 1u);
  EXPECT_FALSE(engine_.open);
  EXPECT_EQ(clock_.live_timers(), 0u);
}

TEST_F(MediaPlayerPolicyTest, StoppingEndsEveryTimerAndTry) {
  const std::vector<std::pair<const char*, std::function<void(std::unique_ptr<MediaPlayer>&)>>> stops = {
      {"Close", [](std::unique_ptr<MediaPlayer>& player) { player->Close(); }},
      {"destroy", [](std::unique_ptr<MediaPlayer>& player) { player.reset(); }},
  };
  for (const auto& [name, stop] : stops) {
    SCOPED_TRACE(name);
    FakeClock clock;
    FakeEngine engine(clock);
    auto player = std::make_unique<MediaPlayer>(engine, clock);
    player->SetUrl(kUrl);
    engine.Report(StreamEngine::Outcome::kFailed);
    ASSERT_TRUE(player->retry_pending());

    stop(player);
    EXPECT_FALSE(engine.open);
    EXPECT_EQ(clock.live_timers(), 0u);
    // A report that was already on its way changes nothing.
    engine.open = true;
    engine.Report(StreamEngine::Outcome::kFailed);
    clock.Advance(seconds(120));
    EXPECT_EQ(engine.opens.size(), 1u);
  }
}

}  // namespace
}  // namespace kelvo
