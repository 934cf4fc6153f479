/*
 * Tests the live-stream controls against fakes that write each call into one shared CallLog, so
 * expectations check the exact order of calls as well as the end state. The fixture builds the
 * play, stop and card pictures, the browser pane and a player. Every test first puts the stream in
 * its stopped state with PutLiveStreamStopped, then runs start and stop steps. The parameterized
 * sequences then check visibility, positions and whether the player holds a URL.
 */
#include "stream/live_stream.h"

#include <gtest/gtest.h>

#include "tests/unit/fakes.h"

namespace kelvo {
namespace {

using testing::CallLog;

// Controls as the window creates them: all visible, the stop button parked.
struct StreamFixture : ::testing::Test {
  CallLog log;
  testing::FakePicture play{log, "Image9", 120, 6720};
  // The stop button sits below, at top 8160; starting moves it into the play button's cell at left
  // 120, top 6720.
  testing::FakePicture stop{log, "Image10", 120, 8160};
  testing::FakePicture card{log, "Image11", 5400, 1050};
  testing::FakePane browser{log, "WebBrowser1", 11500};
  testing::FakePlayer player{log};
  LiveStreamControls controls{play, stop, card, browser, player};
};

TEST_F(StreamFixture, StreamUrlIsTheStationsHttpsStream) {
  EXPECT_EQ(StreamUrl(), "https://stream.radiokelvo.it/stream/9894");
}

TEST_F(StreamFixture, LoadClosesThePlayerAndShowsPlay) {
  PutLiveStreamStopped(controls);
  EXPECT_EQ(log, (CallLog{"player.close", "Image10.Visible=False", "Image9.Visible=True"}));
}

TEST_F(StreamFixture, StartStepsInOrder) {
  PutLiveStreamStopped(controls);
  // Clearing the log leaves only the start's own calls to compare.
  log.clear();
  StartLiveStream(controls);
  // The card is hidden before the browser shows and the URL is set. The stop button is moved and
  // shown before play is hidden.
  EXPECT_EQ(log, (CallLog{"Image11.Visible=False", "WebBrowser1.Visible=True",
                          "player.URL=https://stream.radiokelvo.it/stream/9894", "Image10.Top=6720",
                          "Image10.Left=120", "Image10.Visible=True", "Image9.Visible=False"}));
}

struct Sequence {
  const char* name;
  std::vector<void (*)(LiveStreamControls&)> steps;
  bool playing;  // stop button in the play cell, play button hidden
  bool player_open;
};

class StreamSequences : public StreamFixture, public ::testing::WithParamInterface<Sequence> {};

TEST_P(StreamSequences, EndState) {
  PutLiveStreamStopped(controls);
  for (auto* step : GetParam().steps) step(controls);
  EXPECT_EQ(stop.Visible(), GetParam().playing);
  EXPECT_EQ(play.Visible(), !GetParam().playing);
  // Once moved, the stop button keeps the play cell, shown or hidden.
  const bool ever_started = !GetParam().steps.empty();
  EXPECT_EQ(stop.Left(), 120);
  EXPECT_EQ(stop.Top(), ever_started ? 6720 : 8160);
  EXPECT_EQ(play.Left(), 120);
  EXPECT_EQ(play.Top(), 6720);
  // An empty player URL is how a closed player shows here.
  EXPECT_EQ(player.url().empty(), !GetParam().player_open);
}

const Sequence kSequences[] = {
    {"LoadOnly", {}, false, false},
    {"Play", {StartLiveStream}, true, true},
    {"PlayStop", {StartLiveStream, StopLiveStream}, false, false},
    {"PlayStopPlay", {StartLiveStream, StopLiveStream, StartLiveStream}, true, true},
};
// The case's name becomes the test's name, e.g. StreamSequences.EndState/PlayStop.
INSTANTIATE_TEST_SUITE_P(Cases, StreamSequences, ::testing::ValuesIn(kSequences),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StreamFixture, PlayHidesTheCardAndShowsThePagePane) {
  // The browser starts hidden, so the test shows that starting shows it.
  browser.SetVisible(false);
  StartLiveStream(controls);
  EXPECT_FALSE(card.Visible());
  EXPECT_TRUE(browser.Visible());
}

}  // namespace
}  // namespace kelvo
