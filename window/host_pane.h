#pragma once

#include <glibmm/extraclassinit.h>
#include <gtkmm/eventbox.h>

#include "core/component_host.h"
#include "core/controls.h"
#include "core/layout_table.h"
#include "window/form_window.h"

namespace kelvo {

// The container of a hosted component: a white rectangle on the form that
// can be shown, hidden and resized. The component's own widget, if it has
// one, goes inside it and fills it.
class HostPane : public Glib::ExtraClassInit, public Gtk::EventBox, public PaneControl, public ComponentHost {
 public:
  HostPane(FormWindow& form, const ControlRow& row);

  void Host(Gtk::Widget& component) override;

  void SetVisible(bool visible) override;
  void SetWidth(Twips width) override;
  bool Visible() const override;
  Twips Width() const override;

 private:
  FormWindow& form_;
  Twips left_, top_, width_, height_;
};

}  // namespace kelvo
