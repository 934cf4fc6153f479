/*
 * Hosts one component's widget in a pane of the form window. The constructor places and sizes the
 * pane at its row's twips rectangle. It keeps that rectangle so that later width changes can be
 * turned into pixels again at the form's resolution. Its widget class gets its own type name, so
 * GTK builds the pane's in-view accessible for it.
 */
#include "window/host_pane.h"

#include <gtk/gtk.h>
#include <gtkmm/cssprovider.h>

#include "window/accessibles.h"

namespace kelvo {

namespace {
// Runs when the class is first set up, before any pane is made, so every pane gets this accessible
// type.
void RegisterAccessibleType(gpointer widget_class, gpointer /*data*/) {
  gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(widget_class), PaneAccessibleType());
}
}  // namespace

HostPane::HostPane(FormWindow& form, const ControlRow& row)
    // A class of its own, so that its accessible type is not every event box's.
    : Glib::ObjectBase("KelvoHostPane"),
      Glib::ExtraClassInit(RegisterAccessibleType),
      form_(form),
      left_(row.left),
      top_(row.top),
      width_(row.width),
      height_(row.height) {
  set_name(std::string(row.id));
  auto css = Gtk::CssProvider::create();
  css->load_from_data("* { background-color: #ffffff; }");
  get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  form_.Put(*this, left_, top_, width_, height_);
  show();
}

void HostPane::Host(Gtk::Widget& component) {
  add(component);
  component.show();
}

void HostPane::SetVisible(bool visible) { set_visible(visible); }

// Only the size request changes. The pane keeps its place in the layout, and the new width in
// twips is stored.
void HostPane::SetWidth(Twips width) {
  width_ = width;
  const PixelRect rect = TwipsRectToPixels(left_, top_, width_, height_, form_.Dpi());
  set_size_request(rect.width, rect.height);
}

bool HostPane::Visible() const { return get_visible(); }
// Answers from the stored twips, so the width just set is read back even before GTK has allocated
// it.
Twips HostPane::Width() const { return width_; }

}  // namespace kelvo
