#pragma once

#include <gtkmm/widget.h>

namespace kelvo {

// Where a hosted component puts its own widget. An interface, so that the
// web view, built into a module opened at run time, reaches its pane through
// the pane's vtable without linking any of the window layer's code.
class ComponentHost {
 public:
  virtual ~ComponentHost() = default;
  // Puts the component's widget in the host; the host owns it from then on.
  virtual void Host(Gtk::Widget& component) = 0;
};

}  // namespace kelvo
