/*
 * Tests window centring in twips: CenteredPosition halves each screen and form size on its own and
 * subtracts, keeping fractions and going negative when the form is larger. CenterOnScreen reads
 * the form and screen, refuses non-finite results by throwing RunTimeError before the form is
 * touched, and otherwise moves the form. Fakes record each call to the form in a CallLog, so the
 * tests can check what was done and in what order.
 */
#include "core/window_geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/run_time_error.h"
#include "tests/unit/fakes.h"

namespace kelvo {
namespace {

using testing::CallLog;
using testing::FakeForm;
using testing::FakeScreen;

// The four sizes are passed to CenteredPosition in this order; left and top are the position
// expected back.
struct CenterCase {
  const char* name;
  Twips sw, fw, sh, fh;
  Twips left, top;
};

class Centering : public ::testing::TestWithParam<CenterCase> {};

TEST_P(Centering, LeftAndTop) {
  const CenterCase& c = GetParam();
  const WindowPosition p = CenteredPosition(c.sw, c.fw, c.sh, c.fh);
  EXPECT_EQ(p.left, c.left);
  EXPECT_EQ(p.top, c.top);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, Centering, ::testing::Values(
    CenterCase{"WidePageOn1280", 19200, 17280, 15360, 8130, 960, 3615},
    CenterCase{"WiderThanScreen", 15360, 17280, 11520, 8130, -960, 1695},    // 1024-px screen
    CenterCase{"TallerThanScreen", 19200, 5205, 6000, 8130, 6997.5, -1065},
    CenterCase{"FractionsKept", 19200, 5205, 15360, 8130, 6997.5, 3615}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(Centering, EachOperandIsHalvedOnItsOwn) {
  // Near the float limit, (sw - fw) / 2 would overflow where sw/2 - fw/2 does not.
  const Twips big = std::numeric_limits<float>::max();
  // Left is big/2 - (-big)/2 = big/2 + big/2 = big, with no overflow; top is 100/2 - 50/2 = 25.
  const WindowPosition p = CenteredPosition(big, -big, 100, 50);
  EXPECT_EQ(p.left, big);
  EXPECT_EQ(p.top, 25);
}

struct BadScreenCase {
  const char* name;
  Twips sw, sh;
  const char* expected;
};

class CenteringError : public ::testing::TestWithParam<BadScreenCase> {};

// The form is 17280 by 8130 twips; only the screen is bad, so the error comes from the screen's
// side.
TEST_P(CenteringError, RaisesRunTimeErrorAndDoesNotMove) {
  const BadScreenCase& c = GetParam();
  CallLog log;
  FakeForm form(log, 17280, 8130);
  FakeScreen screen(c.sw, c.sh);
  try {
    CenterOnScreen(form, screen);
    FAIL() << "no error raised";
  } catch (const RunTimeError& error) {
    EXPECT_EQ(error.step(), "CenterOnScreen");
    EXPECT_NE(error.reason().find(c.expected), std::string::npos) << error.reason();
  }
  // An empty log means the error was raised before any Move reached the form.
  EXPECT_TRUE(log.empty()) << "the window moved";
}

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kMax = std::numeric_limits<float>::max();

// clang-format off
INSTANTIATE_TEST_SUITE_P(NonFiniteScreens, CenteringError, ::testing::Values(
    BadScreenCase{"InfiniteWidth", kInf, 15360, "Left"},
    BadScreenCase{"InfiniteHeight", 19200, kInf, "Top"},
    BadScreenCase{"NaNWidth", kNaN, 15360, "Left"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(CenteringError, InfinityMinusInfinityIsAnInvalidOperation) {
  try {
    // inf/2 - inf/2 has no defined value, so it must be reported rather than turned into a
    // position.
    CenteredPosition(kInf, kInf, 100, 100);
    FAIL() << "no error raised";
  } catch (const RunTimeError& error) {
    EXPECT_NE(error.reason().find("invalid operation"), std::string::npos) << error.reason();
  }
}

TEST(CenterOnScreen, SeesTheWidthJustSet) {
  CallLog log;
  FakeForm form(log, 5205, 8130);
  FakeScreen screen(19200, 15360);
  // Had the old width of 5205 been read, left would be 9600 - 2602.5 = 6997.5; the new 17280 gives
  // 9600 - 8640 = 960.
  SetWindowWidth(form, kWidePageWindowWidth);
  CenterOnScreen(form, screen);
  EXPECT_EQ(log, (CallLog{"Form1.Width=17280", "Form1.Move 960,3615"}));
}

TEST(CenterOnScreen, ReturnsAMovedWindowToTheCentre) {
  CallLog log;
  FakeForm form(log, 17280, 8130);
  FakeScreen screen(19200, 15360);
  // The window starts away from the centre, so the result cannot simply be its old position.
  form.Move(0, 0);
  CenterOnScreen(form, screen);
  EXPECT_EQ(form.left(), 960);
  EXPECT_EQ(form.top(), 3615);
}

}  // namespace
}  // namespace kelvo
