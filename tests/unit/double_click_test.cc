#include "core/double_click.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo {
namespace {

// GTK's defaults, which the test desktop keeps.
constexpr DoubleClickLimits kLimits{.time_ms = 400, .distance_px = 5};
constexpr unsigned kLeft = 1;
constexpr unsigned kRight = 3;

struct PressCase {
  const char* name;
  std::vector<Press> presses;
  std::vector<bool> second;  // for each press: whether it is the second of a double click
};

class DoubleClicks : public ::testing::TestWithParam<PressCase> {};

TEST_P(DoubleClicks, PairOnlyPressesCloseInTimeAndPlace) {
  const PressCase& c = GetParam();
  DoubleClickDetector detector;
  std::vector<bool> second;
  for (const Press& press : c.presses) {
    second.push_back(detector.IsSecondPress(press, kLimits));
  }
  EXPECT_EQ(second, c.second);
}

const PressCase kPressCases[] = {
    {"WithinTimeAndDistance", {{kLeft, 1000, 100, 200}, {kLeft, 1399, 105, 195}}, {false, true}},
    {"AtTheDoubleClickTimeTooSlow", {{kLeft, 1000, 100, 200}, {kLeft, 1400, 100, 200}}, {false, false}},
    {"OnePixelTooFarAcross", {{kLeft, 1000, 100, 200}, {kLeft, 1100, 106, 200}}, {false, false}},
    {"OnePixelTooFarDown", {{kLeft, 1000, 100, 200}, {kLeft, 1100, 100, 194}}, {false, false}},
    // Click, double click, click, double click: the third press pairs with
    // none, the fourth with the third.
    {"ThirdPressStartsANewClick",
     {{kLeft, 1000, 100, 200}, {kLeft, 1100, 100, 200}, {kLeft, 1200, 100, 200}, {kLeft, 1300, 100, 200}},
     {false, true, false, true}},
    // A slow second press is the first of the next pair.
    {"SlowPressPairsWithTheNext",
     {{kLeft, 1000, 100, 200}, {kLeft, 2000, 100, 200}, {kLeft, 2100, 100, 200}},
     {false, false, true}},
    {"DifferentButton", {{kLeft, 1000, 100, 200}, {kRight, 1100, 100, 200}}, {false, false}},
    {"OtherButtonInBetween",
     {{kLeft, 1000, 100, 200}, {kRight, 1100, 100, 200}, {kLeft, 1200, 100, 200}},
     {false, false, false}},
    {"AcrossTheClockWrap", {{kLeft, 0xFFFFFF00U, 100, 200}, {kLeft, 0x10, 100, 200}}, {false, true}},
    {"StampedBeforeTheFirst", {{kLeft, 1000, 100, 200}, {kLeft, 900, 100, 200}}, {false, false}},
};
INSTANTIATE_TEST_SUITE_P(Cases, DoubleClicks, ::testing::ValuesIn(kPressCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvo
