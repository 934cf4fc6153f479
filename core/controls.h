#pragma once

#include "core/twips.h"

// The operations the actions call on the window and its controls. The GTK
// classes of window/ implement them; actions in pages/ and stream/ see only
// these, so they stay free of any toolkit and can be tested with fakes.
namespace kelvo {

class PictureControl {
 public:
  virtual ~PictureControl() = default;
  virtual void SetVisible(bool visible) = 0;
  virtual void SetLeft(Twips left) = 0;
  virtual void SetTop(Twips top) = 0;
  virtual bool Visible() const = 0;
  virtual Twips Left() const = 0;
  virtual Twips Top() const = 0;
};

// The container side of a hosted component: what the pane itself offers.
class PaneControl {
 public:
  virtual ~PaneControl() = default;
  virtual void SetVisible(bool visible) = 0;
  virtual void SetWidth(Twips width) = 0;
  virtual bool Visible() const = 0;
  virtual Twips Width() const = 0;
};

// The window's outer rectangle, frame and title bar included.
class FormControl {
 public:
  virtual ~FormControl() = default;
  // Takes effect before it returns: Width() reads the new value at once.
  virtual void SetWidth(Twips width) = 0;
  virtual Twips Width() const = 0;
  virtual Twips Height() const = 0;
  // Puts the outer top-left corner at (left, top) in screen coordinates.
  virtual void Move(Twips left, Twips top) = 0;
};

// The primary monitor.
class ScreenControl {
 public:
  virtual ~ScreenControl() = default;
  virtual Twips Width() const = 0;
  virtual Twips Height() const = 0;
};

}  // namespace kelvo
