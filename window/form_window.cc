#include "window/form_window.h"

#include <gdkmm/pixbuf.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/settings.h>

#include <algorithm>
#include <cmath>

namespace kelvo {

namespace {

constexpr int kFrameRequestTimeoutMs = 250;

void PaintClientAreaWhite(Gtk::Widget& widget) {
  auto css = Gtk::CssProvider::create();
  css->load_from_data("* { background-color: #ffffff; }");
  widget.get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

}  // namespace

FormWindow::FormWindow(const FormRow& form) {
  set_title(std::string(form.caption));
  set_icon(Gdk::Pixbuf::create_from_resource(std::string(kResourcePrefix) + std::string(form.icon_resource)));
  set_resizable(false);
  set_type_hint(Gdk::WINDOW_TYPE_HINT_NORMAL);
  PaintClientAreaWhite(*this);
  PaintClientAreaWhite(client_);

  const PixelRect client = TwipsRectToPixels(0, 0, form.client_width, form.client_height, Dpi());
  client_width_px_ = client.width;
  client_height_px_ = client.height;
  client_.set_size_request(client_width_px_, client_height_px_);
  add(client_);
  client_.show();
  signal_map_event().connect(sigc::mem_fun(*this, &FormWindow::OnMapEvent), false);
  client_.signal_focus().connect(sigc::mem_fun(*this, &FormWindow::OnClientFocus), false);
  signal_key_press_event().connect(
      [this](GdkEventKey* event) {
        last_key_time_ = event->time;
        return false;
      },
      false);
}

double FormWindow::Dpi() const { return EffectiveDpi(get_screen()->get_resolution()); }

void FormWindow::Put(Gtk::Widget& child, Twips left, Twips top, Twips width, Twips height) {
  const PixelRect rect = TwipsRectToPixels(left, top, width, height, Dpi());
  child.set_size_request(rect.width, rect.height);
  client_.put(child, rect.x, rect.y);
}

void FormWindow::MoveChild(Gtk::Widget& child, Twips left, Twips top) {
  const PixelRect rect = TwipsRectToPixels(left, top, 0, 0, Dpi());
  client_.move(child, rect.x, rect.y);
}

bool FormWindow::IsSecondPressOfDoubleClick(const GdkEventButton& press) {
  // Read at each press: the desktop may change them while the program runs.
  const auto settings = get_settings();
  const DoubleClickLimits limits{.time_ms = settings->property_gtk_double_click_time().get_value(),
                                 .distance_px = settings->property_gtk_double_click_distance().get_value()};
  return double_clicks_.IsSecondPress({press.button, press.time, press.x_root, press.y_root}, limits);
}

void FormWindow::PrepareFrame() {
  realize();
  // Move, minimise and close; no resize or maximise: only the program sizes it.
  get_window()->set_functions(Gdk::FUNC_MOVE | Gdk::FUNC_MINIMIZE | Gdk::FUNC_CLOSE);
  get_window()->set_decorations(Gdk::DECOR_BORDER | Gdk::DECOR_TITLE | Gdk::DECOR_MENU | Gdk::DECOR_MINIMIZE);
  placed_with_ = RequestFrameExtents(*this, kFrameRequestTimeoutMs);
}

FrameExtents FormWindow::Frame() const {
  const FrameExtents published = ReadFrameExtents(*this);
  return published.known ? published : placed_with_;
}

void FormWindow::SetWidth(Twips width) {
  const FrameExtents frame = Frame();
  const double client_px = TwipsToPixels(width, Dpi()) - frame.left - frame.right;
  client_width_px_ = std::max(1, static_cast<int>(std::lround(client_px)));
  // The X server applies the resize later; Width() answers from the request
  // so that whoever reads it next sees the width just set.
  client_.set_size_request(client_width_px_, client_height_px_);
  resize(client_width_px_, client_height_px_);
}

Twips FormWindow::Width() const {
  const FrameExtents frame = Frame();
  return PixelsToTwips(client_width_px_ + frame.left + frame.right, Dpi());
}

Twips FormWindow::Height() const {
  const FrameExtents frame = Frame();
  return PixelsToTwips(client_height_px_ + frame.top + frame.bottom, Dpi());
}

void FormWindow::Move(Twips left, Twips top) {
  // With the default north-west gravity the window manager puts the frame's
  // top-left corner at the requested point.
  const auto x = static_cast<int>(std::lround(TwipsToPixels(left, Dpi())));
  const auto y = static_cast<int>(std::lround(TwipsToPixels(top, Dpi())));
  move(x, y);
}

void FormWindow::SetTabOrder(std::vector<Gtk::Widget*> order) { tab_order_ = std::move(order); }

void FormWindow::on_show() {
  Gtk::Window::on_show();
  // GTK gives the first control the focus as the window shows; none has it
  // until the keyboard gives it, so that the first Tab reaches the first.
  unset_focus();
}

// GTK's own order for a free layout goes by the controls' centres, which puts
// the tall pane before the logo; and the window's focus has no wrap of its
// own. Arrow keys keep GTK's order by position.
bool FormWindow::OnClientFocus(Gtk::DirectionType direction) {
  if ((direction != Gtk::DIR_TAB_FORWARD && direction != Gtk::DIR_TAB_BACKWARD) || tab_order_.empty()) {
    return false;
  }
  const auto count = static_cast<std::ptrdiff_t>(tab_order_.size());
  const std::ptrdiff_t step = direction == Gtk::DIR_TAB_FORWARD ? 1 : count - 1;
  const auto current = std::find(tab_order_.begin(), tab_order_.end(), client_.get_focus_child());
  std::ptrdiff_t from = direction == Gtk::DIR_TAB_FORWARD ? 0 : count - 1;
  if (current != tab_order_.end()) {
    from = (current - tab_order_.begin() + step) % count;
  }
  // A page moves the focus within itself, and hands it back to the window
  // once it has gone past its last link: then the focus leaves the pane (not
  // itself the focus, its page is) for the next control. WebKit hands it back
  // twice for that one key, itself and again by passing the key on as one
  // the page left unhandled; only the first moves the focus.
  const bool leaving_page = current != tab_order_.end() && !(*current)->get_can_focus();
  if (leaving_page) {
    left_page_on_key_ = last_key_time_;
  } else if (left_page_on_key_ != 0 && left_page_on_key_ == last_key_time_) {
    left_page_on_key_ = 0;
    return true;
  }
  for (std::ptrdiff_t i = 0; i < count; ++i) {
    Gtk::Widget* control = tab_order_[static_cast<std::size_t>((from + i * step) % count)];
    if (control->is_visible() && control->child_focus(direction)) {
      return true;
    }
  }
  return false;
}

bool FormWindow::OnMapEvent(GdkEventAny* /*event*/) {
  const FrameExtents framed = ReadFrameExtents(*this);
  if (framed.known && framed != placed_with_) {
    placed_with_ = framed;
    frame_changed_.emit();
  }
  return false;
}

}  // namespace kelvo
