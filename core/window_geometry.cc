#include "core/window_geometry.h"

#include <cfenv>
#include <cmath>

#include "core/run_time_error.h"

namespace kelvo {

namespace {

constexpr int kTrappedFlags = FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW;

// a / 2 − b / 2 in float, then the floating-point flags checked.
Twips HalfDifference(Twips a, Twips b, const char* what) {
  std::feclearexcept(FE_ALL_EXCEPT);
  // volatile keeps the compiler from folding or reordering the arithmetic
  // around the flag test.
  volatile Twips half_a = a / 2.0F;
  volatile Twips half_b = b / 2.0F;
  volatile Twips result = half_a - half_b;
  const int raised = std::fetestexcept(kTrappedFlags);
  if (raised != 0 || !std::isfinite(result)) {
    const char* kind = (raised & FE_DIVBYZERO) != 0  ? "division by zero"
                       : (raised & FE_OVERFLOW) != 0 ? "overflow"
                       : (raised & FE_INVALID) != 0  ? "invalid operation"
                                                     : "result out of range";
    throw RunTimeError("CenterOnScreen",
                       std::string("floating-point error (") + kind + ") computing " + what);
  }
  return result;
}

}  // namespace

WindowPosition CenteredPosition(Twips sw, Twips fw, Twips sh, Twips fh) {
  const Twips top = HalfDifference(sh, fh, "Top");
  const Twips left = HalfDifference(sw, fw, "Left");
  return {left, top};
}

void SetWindowWidth(FormControl& form, Twips width) { form.SetWidth(width); }

void CenterOnScreen(FormControl& form, const ScreenControl& screen) {
  // The reads keep their order: screen width, window width, screen height, window height.
  const Twips sw = screen.Width();
  const Twips fw = form.Width();
  const Twips sh = screen.Height();
  const Twips fh = form.Height();
  const WindowPosition position = CenteredPosition(sw, fw, sh, fh);
  form.Move(position.left, position.top);
}

}  // namespace kelvo
