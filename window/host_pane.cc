#include "window/host_pane.h"

#include <gtkmm/cssprovider.h>

namespace kelvo {

HostPane::HostPane(FormWindow& form, const ControlRow& row)
    : form_(form), left_(row.left), top_(row.top), width_(row.width), height_(row.height) {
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

void HostPane::SetWidth(Twips width) {
  width_ = width;
  const PixelRect rect = TwipsRectToPixels(left_, top_, width_, height_, form_.Dpi());
  set_size_request(rect.width, rect.height);
}

bool HostPane::Visible() const { return get_visible(); }
Twips HostPane::Width() const { return width_; }

}  // namespace kelvo
