/*
 * Converts lengths and rectangles between twips and logical pixels at a given dpi.
 */
#include "core/twips.h"

#include <cmath>

namespace kelvo {

double TwipsToPixels(Twips twips, double dpi) { return static_cast<double>(twips) * dpi / kTwipsPerInch; }

// Truncates toward zero rather than rounding.
Twips PixelsToTwips(double pixels, double dpi) { return static_cast<Twips>(pixels * kTwipsPerInch / dpi); }

PixelRect TwipsRectToPixels(Twips left, Twips top, Twips width, Twips height, double dpi) {
  const auto edge = [dpi](double twips) {
    return static_cast<int>(std::lround(twips * dpi / kTwipsPerInch));
  };
  // Each edge is rounded on its own: left 120 and width 1005 at 96 dpi give edges 8 and 75, so
  // width 67.
  const int x0 = edge(left);
  const int y0 = edge(top);
  const int x1 = edge(static_cast<double>(left) + width);
  const int y1 = edge(static_cast<double>(top) + height);
  return {x0, y0, x1 - x0, y1 - y0};
}

// Zero or negative both fall back to 96 dpi.
double EffectiveDpi(double reported_dpi) { return reported_dpi > 0 ? reported_dpi : kDefaultDpi; }

}  // namespace kelvo
