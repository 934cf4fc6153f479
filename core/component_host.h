#pragma once

// Declared, not included: the interface is all the web view module and the
// pure code above it need, and neither pulls in the toolkit through it.
namespace Gtk {
class Widget;
}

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
