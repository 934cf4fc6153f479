#pragma once

#include <cairomm/surface.h>
#include <gdkmm/cursor.h>
#include <gdkmm/pixbuf.h>
#include <glibmm/extraclassinit.h>
#include <gtkmm/drawingarea.h>

#include "core/controls.h"
#include "core/layout_table.h"
#include "window/entry_guard.h"
#include "window/form_window.h"

namespace kelvo {

// A picture control: its image stretched smoothly to fill its rectangle,
// decoded from the full-size source straight to the size it is shown at, in
// device pixels, so it is sharp at any scale and no full-size copy is kept.
// A click is a left-button press and release on the same visible picture,
// unless the press is the second of a double click on the form.
// A push button (every picture but the contact card) also takes the keyboard
// focus from Tab, and Space or Enter clicks it; its ring is drawn once the
// keyboard is in use. Assistive technologies see each picture by its row of
// the accessible table, and can click a push button through its action.
class PictureButton : public Glib::ExtraClassInit, public Gtk::DrawingArea, public PictureControl {
 public:
  // The control is placed on the form and shown, as every control is at creation.
  PictureButton(FormWindow& form, const ControlRow& row, Glib::RefPtr<Gdk::Pixbuf> hand_cursor_image);

  void SetVisible(bool visible) override;
  void SetLeft(Twips left) override;
  void SetTop(Twips top) override;
  bool Visible() const override;
  Twips Left() const override;
  Twips Top() const override;

  sigc::signal<void()>& signal_click() { return click_; }

  // A click without the mouse, from the keyboard or an assistive technology:
  // the same as one by the mouse while the picture is visible.
  void Activate();
  bool IsPushButton() const { return push_button_; }

  // Drawing is an entry point of its own: once a guard is set, a picture
  // that does not decode reaches it instead of escaping into GTK.
  void SetEntryGuard(EntryGuard& guard) { guard_ = &guard; }

 private:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void Paint(const Cairo::RefPtr<Cairo::Context>& cr);
  bool on_button_press_event(GdkEventButton* event) override;
  bool on_button_release_event(GdkEventButton* event) override;
  bool on_key_press_event(GdkEventKey* event) override;
  bool on_key_release_event(GdkEventKey* event) override;
  bool on_focus_out_event(GdkEventFocus* event) override;
  void on_realize() override;

  FormWindow& form_;
  Twips left_;
  Twips top_;
  std::string resource_;                    // the full-size picture, decoded anew for each size
  Glib::RefPtr<Gdk::Pixbuf> cursor_image_;  // null: the default arrow
  Cairo::RefPtr<Cairo::Surface> scaled_;
  int scaled_width_ = 0, scaled_height_ = 0, scaled_factor_ = 0;
  bool pressed_ = false;
  bool push_button_ = false;
  guint armed_key_ = 0;  // the activation key pressed on this picture and not yet released
  sigc::signal<void()> click_;
  EntryGuard* guard_ = nullptr;  // none: drawing runs unguarded
};

}  // namespace kelvo
