// The desktop's media commands click the play and stop buttons as a
// listener would.
#include "app/media_commands.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/event_table.h"

namespace kelvo {
namespace {

struct CommandCase {
  const char* method;
  bool stop_button_shown;
  std::optional<Action> runs;  // the clicked button's action; none: nothing is clicked
};

// Lets a failing case print as e.g. "Pause while playing".
void PrintTo(const CommandCase& c, std::ostream* out) {
  *out << c.method << (c.stop_button_shown ? " while playing" : " while stopped");
}

class MediaCommandTest : public ::testing::TestWithParam<CommandCase> {};

TEST_P(MediaCommandTest, ClicksTheButtonThatDoesIt) {
  const CommandCase& c = GetParam();
  const std::optional<ControlName> button = ButtonForMediaCommand(c.method, c.stop_button_shown);
  // A button must be chosen exactly when the case expects an action.
  ASSERT_EQ(button.has_value(), c.runs.has_value());
  if (button) {
    // The chosen button is checked through its click action, so the command does just what a
    // listener's click would.
    EXPECT_EQ(ClickAction(*button), c.runs);
  }
}

// Play acts only while stopped, Pause and Stop only while playing, and PlayPause toggles. Other
// methods, the lower-case "play" and the empty name click nothing, so the names are matched
// exactly.
INSTANTIATE_TEST_SUITE_P(
    Cases, MediaCommandTest,
    ::testing::Values(CommandCase{"Play", false, Action::StartLiveStream},
                      CommandCase{"Play", true, std::nullopt}, CommandCase{"Pause", false, std::nullopt},
                      CommandCase{"Pause", true, Action::StopLiveStream},
                      CommandCase{"PlayPause", false, Action::StartLiveStream},
                      CommandCase{"PlayPause", true, Action::StopLiveStream},
                      CommandCase{"Stop", false, std::nullopt},
                      CommandCase{"Stop", true, Action::StopLiveStream},
                      CommandCase{"Next", true, std::nullopt}, CommandCase{"Seek", false, std::nullopt},
                      CommandCase{"play", false, std::nullopt}, CommandCase{"", true, std::nullopt}));

}  // namespace
}  // namespace kelvo
