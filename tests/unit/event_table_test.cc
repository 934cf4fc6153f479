/*
 * Checks the event table two ways. ClickAction must map each control to the action it runs, where
 * nullopt means a click runs nothing. kEvents must hold exactly one Load row, which names no
 * source and puts the live stream in its stopped state, while every other row names a source
 * control.
 */
#include "app/event_table.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

using enum ControlName;
using enum Action;

struct ClickCase {
  ControlName control;
  std::optional<Action> action;
};

class ClickWiring : public ::testing::TestWithParam<ClickCase> {};

TEST_P(ClickWiring, ControlRunsItsAction) {
  // On failure the control's layout id is printed, since the enum value alone is not readable.
  EXPECT_EQ(ClickAction(GetParam().control), GetParam().action) << LayoutRow(GetParam().control).id;
}

// Test names come from LayoutRow ids, so every control listed here must also have a layout row.
INSTANTIATE_TEST_SUITE_P(
    AllControls, ClickWiring,
    ::testing::Values(ClickCase{Image1, ShowPage}, ClickCase{Image2, ShowContactCard},
                      ClickCase{Image3, ShowContactCard}, ClickCase{Image4, QuitProgram},
                      ClickCase{Image5, ShowPage}, ClickCase{Image6, ShowPage}, ClickCase{Image7, ShowPage},
                      ClickCase{Image8, ShowPage}, ClickCase{Image9, StartLiveStream},
                      ClickCase{Image10, StopLiveStream}, ClickCase{Image11, std::nullopt},
                      ClickCase{WebBrowser1, std::nullopt}, ClickCase{WindowsMediaPlayer1, std::nullopt}),
    [](const auto& info) { return std::string(LayoutRow(info.param.control).id); });

TEST(EventTable, LoadPutsTheStreamInItsStoppedStateAndIsTheOnlyFormEvent) {
  int loads = 0;
  // Counting the Load rows, rather than finding the first one, catches a duplicate.
  for (const EventRow& row : kEvents) {
    if (row.event == EventKind::Load) {
      ++loads;
      EXPECT_FALSE(row.source.has_value());
      EXPECT_EQ(row.action, PutLiveStreamStopped);
    } else {
      EXPECT_TRUE(row.source.has_value());
    }
  }
  EXPECT_EQ(loads, 1);
}

}  // namespace
}  // namespace kelvo
