#include "window/picture_button.h"

#include <gdk/gdk.h>
#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>

#include "core/accessible_table.h"
#include "window/accessibles.h"

namespace kelvo {

namespace {
// The fingertip of the hand cursor's picture.
constexpr int kHandHotSpotX = 13;
constexpr int kHandHotSpotY = 1;

void RegisterAccessibleType(gpointer widget_class, gpointer /*data*/) {
  gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(widget_class), PictureAccessibleType());
}

bool IsActivationKey(guint keyval) {
  switch (keyval) {
    case GDK_KEY_space:
    case GDK_KEY_KP_Space:
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter:
      return true;
    default:
      return false;
  }
}

// Tells assistive technologies the picture's role, name and description.
void DescribeTo(AtkObject* accessible, const AccessibleText& text) {
  atk_object_set_role(accessible,
                      text.role == AccessibleRole::PushButton ? ATK_ROLE_PUSH_BUTTON : ATK_ROLE_IMAGE);
  atk_object_set_name(accessible, std::string(text.name).c_str());
  if (!text.description.empty()) {
    atk_object_set_description(accessible, std::string(text.description).c_str());
  }
}
}  // namespace

PictureButton::PictureButton(FormWindow& form, const ControlRow& row,
                             Glib::RefPtr<Gdk::Pixbuf> hand_cursor_image)
    // A class of its own, so that its accessible type is not every drawing area's.
    : Glib::ObjectBase("KelvoPictureButton"),
      Glib::ExtraClassInit(RegisterAccessibleType),
      form_(form),
      left_(row.left),
      top_(row.top) {
  resource_ = std::string(kResourcePrefix) + std::string(row.picture->resource);
  if (row.cursor == CursorKind::Hand) {
    cursor_image_ = std::move(hand_cursor_image);
  }
  if (row.tooltip) {
    set_tooltip_text(std::string(*row.tooltip));
  }
  set_name(std::string(row.id));
  if (const auto text = AccessibleFor(row.name)) {
    push_button_ = text->role == AccessibleRole::PushButton;
    DescribeTo(gtk_widget_get_accessible(Gtk::Widget::gobj()), *text);
  }
  // Only the keyboard moves the focus: a click leaves it where it was.
  set_can_focus(push_button_);
  add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK | Gdk::KEY_PRESS_MASK | Gdk::KEY_RELEASE_MASK);
  form_.Put(*this, row.left, row.top, row.width, row.height);
  show();
}

void PictureButton::SetVisible(bool visible) { set_visible(visible); }

void PictureButton::SetLeft(Twips left) {
  left_ = left;
  form_.MoveChild(*this, left_, top_);
}

void PictureButton::SetTop(Twips top) {
  top_ = top;
  form_.MoveChild(*this, left_, top_);
}

bool PictureButton::Visible() const { return get_visible(); }
Twips PictureButton::Left() const { return left_; }
Twips PictureButton::Top() const { return top_; }

void PictureButton::on_realize() {
  Gtk::DrawingArea::on_realize();
  if (cursor_image_) {
    get_window()->set_cursor(Gdk::Cursor::create(get_display(), cursor_image_, kHandHotSpotX, kHandHotSpotY));
  }
}

bool PictureButton::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  if (guard_ != nullptr) {
    guard_->Run([&] { Paint(cr); });
  } else {
    Paint(cr);
  }
  return true;
}

void PictureButton::Paint(const Cairo::RefPtr<Cairo::Context>& cr) {
  const int width = get_allocated_width();
  const int height = get_allocated_height();
  const int factor = get_scale_factor();
  if (!scaled_ || width != scaled_width_ || height != scaled_height_ || factor != scaled_factor_) {
    // Once per size: the decoder scales the full-size source down smoothly.
    const auto pixels = Gdk::Pixbuf::create_from_resource(resource_, width * factor, height * factor,
                                                          /*preserve_aspect_ratio=*/false);
    scaled_ = Cairo::RefPtr<Cairo::Surface>(
        new Cairo::Surface(gdk_cairo_surface_create_from_pixbuf(pixels->gobj(), factor, get_window()->gobj()),
                           /*has_reference=*/true));
    scaled_width_ = width;
    scaled_height_ = height;
    scaled_factor_ = factor;
  }
  cr->set_source(scaled_, 0, 0);
  cr->paint();
  // has_visible_focus() holds only once a key was pressed in the window.
  if (has_visible_focus()) {
    get_style_context()->render_focus(cr, 0, 0, width, height);
  }
}

bool PictureButton::on_button_press_event(GdkEventButton* event) {
  // GDK adds its own GDK_2BUTTON_PRESS after a second press on this same
  // picture; only the presses themselves count, and the form pairs them.
  if (event->type != GDK_BUTTON_PRESS) {
    return true;
  }
  const bool second_of_double_click = form_.IsSecondPressOfDoubleClick(*event);
  if (event->button == GDK_BUTTON_PRIMARY) {
    // The second press of a double click, and its release, run nothing.
    pressed_ = !second_of_double_click;
  }
  return true;
}

bool PictureButton::on_button_release_event(GdkEventButton* event) {
  if (event->button != GDK_BUTTON_PRIMARY || !pressed_) {
    return true;
  }
  pressed_ = false;
  const bool inside =
      event->x >= 0 && event->y >= 0 && event->x < get_allocated_width() && event->y < get_allocated_height();
  if (inside && get_visible()) {
    click_.emit();
  }
  return true;
}

void PictureButton::Activate() {
  if (push_button_ && get_visible()) {
    click_.emit();
  }
}

// The key clicks when it is released, once however long it was held, and
// only when it was pressed here: a key already down as the focus arrives
// clicks nothing.
bool PictureButton::on_key_press_event(GdkEventKey* event) {
  if (!push_button_ || !IsActivationKey(event->keyval)) {
    return Gtk::DrawingArea::on_key_press_event(event);
  }
  armed_key_ = event->keyval;
  return true;
}

bool PictureButton::on_key_release_event(GdkEventKey* event) {
  if (!push_button_ || !IsActivationKey(event->keyval)) {
    return Gtk::DrawingArea::on_key_release_event(event);
  }
  if (armed_key_ == event->keyval) {
    armed_key_ = 0;
    Activate();
  }
  return true;
}

bool PictureButton::on_focus_out_event(GdkEventFocus* event) {
  armed_key_ = 0;
  return Gtk::DrawingArea::on_focus_out_event(event);
}

}  // namespace kelvo
