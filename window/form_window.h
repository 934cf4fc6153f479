#pragma once

#include <gtkmm/layout.h>
#include <gtkmm/window.h>

#include <vector>

#include "core/controls.h"
#include "core/double_click.h"
#include "core/layout_table.h"
#include "window/x11_frame.h"

namespace kelvo {

// The one top-level window. Its client area is a free layout that never
// grows to fit its children: controls placed beyond it (the parking strip,
// the right pane) stay out of view until the program widens the window.
// The user can move and minimise it, but only the program changes its size.
class FormWindow : public Gtk::Window, public FormControl {
 public:
  explicit FormWindow(const FormRow& form);

  // Screen resolution in dots per inch, for the twips rule.
  double Dpi() const;

  // Places a child in the client area at a rectangle given in twips.
  void Put(Gtk::Widget& child, Twips left, Twips top, Twips width, Twips height);
  void MoveChild(Gtk::Widget& child, Twips left, Twips top);

  // Every picture hands the form each of its presses. True when this one is
  // the second of a double click, on whichever picture the first landed,
  // by the desktop's double-click time and distance.
  bool IsSecondPressOfDoubleClick(const GdkEventButton& press);

  // Tab visits these controls in this order, Shift+Tab in reverse, each
  // while it is visible, and goes round; the controls that take no focus are
  // passed over, and a pane hands the focus on into its page.
  void SetTabOrder(std::vector<Gtk::Widget*> order);

  // Learns the frame the window manager will draw, so the window can be
  // placed by its outer rectangle before it is first shown.
  void PrepareFrame();

  void SetWidth(Twips width) override;
  Twips Width() const override;
  Twips Height() const override;
  void Move(Twips left, Twips top) override;

  // Emitted once the window manager has framed the window and the frame
  // differs from the one the window was placed with.
  sigc::signal<void()>& signal_frame_changed() { return frame_changed_; }

 private:
  void on_show() override;
  bool OnMapEvent(GdkEventAny* event);
  bool OnClientFocus(Gtk::DirectionType direction);
  FrameExtents Frame() const;

  Gtk::Layout client_;
  int client_width_px_;
  int client_height_px_;
  FrameExtents placed_with_;
  DoubleClickDetector double_clicks_;
  std::vector<Gtk::Widget*> tab_order_;
  guint32 last_key_time_ = 0;     // of the last key pressed in the window
  guint32 left_page_on_key_ = 0;  // the key that last took the focus out of a page, by its time
  sigc::signal<void()> frame_changed_;
};

}  // namespace kelvo
