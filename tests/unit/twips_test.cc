#include "core/twips.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

struct ConversionCase {
  Twips twips;
  double dpi;
  double pixels;
};

class TwipsConversion : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(TwipsConversion, BothWays) {
  const auto& c = GetParam();
  EXPECT_DOUBLE_EQ(TwipsToPixels(c.twips, c.dpi), c.pixels);
  EXPECT_FLOAT_EQ(PixelsToTwips(c.pixels, c.dpi), c.twips);
}

INSTANTIATE_TEST_SUITE_P(At96And120Dpi, TwipsConversion,
                         ::testing::Values(ConversionCase{15, 96, 1},          // 15 twips a pixel
                                           ConversionCase{5175, 96, 345},      // client width
                                           ConversionCase{7815, 96, 521},      // client height
                                           ConversionCase{17280, 96, 1152},    // widest window
                                           ConversionCase{19200, 96, 1280},    // a 1280-pixel screen
                                           ConversionCase{12, 120, 1},         // 12 twips a pixel
                                           ConversionCase{5175, 120, 431.25},  // fractions stay
                                           ConversionCase{1005, 120, 83.75}, ConversionCase{0, 96, 0}));

TEST(TwipsRect, EdgesRoundSoAbuttingControlsAbut) {
  // At 120 dpi a 1005-twip button is 83.75 px: rounding each edge, not the
  // size, keeps the grid's 1320-twip pitch exact.
  const PixelRect first = TwipsRectToPixels(120, 120, 1005, 1005, 120);
  const PixelRect second = TwipsRectToPixels(1440, 120, 1005, 1005, 120);
  EXPECT_EQ(first, (PixelRect{10, 10, 84, 84}));
  EXPECT_EQ(second.x - first.x, 110);
  EXPECT_EQ(TwipsRectToPixels(120, 1440, 4995, 4995, 96), (PixelRect{8, 96, 333, 333}));
}

TEST(TwipsRect, UnsetResolutionMeans96Dpi) {
  EXPECT_EQ(EffectiveDpi(-1), 96);
  EXPECT_EQ(EffectiveDpi(0), 96);
  EXPECT_EQ(EffectiveDpi(120), 120);
}

}  // namespace
}  // namespace kelvo
