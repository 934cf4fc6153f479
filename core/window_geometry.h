#pragma once

#include "core/controls.h"

namespace kelvo {

// The three outer widths the window is ever widened to.
constexpr Twips kWidePageWindowWidth = 17280;
constexpr Twips kLiveFormWindowWidth = 10630;
constexpr Twips kContactCardWindowWidth = 15615;

struct WindowPosition {
  Twips left;
  Twips top;
};

// Top-left corner that centres a window of outer size (fw, fh) on a screen of
// (sw, sh), in float arithmetic, each operand halved on its own. No clamping:
// a window larger than the screen gets a negative coordinate. Throws
// RunTimeError when the arithmetic signals an invalid operation, a division
// by zero or an overflow, or yields a position that is not finite.
WindowPosition CenteredPosition(Twips sw, Twips fw, Twips sh, Twips fh);

// Sets the window's outer width; position and height stay.
void SetWindowWidth(FormControl& form, Twips width);

// Moves the window so that its outer rectangle is centred on the screen.
void CenterOnScreen(FormControl& form, const ScreenControl& screen);

}  // namespace kelvo
