// The platform layer against real GTK (needs a display: the suite runs under Xvfb).
#include "window/picture_button.h"

#include <gtest/gtest.h>
#include <gtkmm/main.h>
#include <gtkmm/settings.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "window/form_window.h"
#include "window/host_pane.h"

namespace kelvo {
namespace {

using enum ControlName;

struct EventDeleter {
  void operator()(GdkEvent* event) const { gdk_event_free(event); }
};

class PlatformFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    Gtk::Main::init_gtkmm_internals();
  }

  PictureButton& Make(ControlName name) {
    pictures_.push_back(std::make_unique<PictureButton>(form_, LayoutRow(name), hand_));
    form_.show();
    // Let GTK map the window and lay the picture out at its size.
    const gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    while (pictures_.back()->get_allocated_width() <= 1 && g_get_monotonic_time() < deadline) {
      g_main_context_iteration(nullptr, FALSE);
    }
    return *pictures_.back();
  }

  // Delivers a synthetic button event to the picture's own window; (x, y)
  // serve as the screen position too.
  static void Send(PictureButton& picture, GdkEventType type, double x, double y, guint button = 1,
                   guint32 time = GDK_CURRENT_TIME) {
    std::unique_ptr<GdkEvent, EventDeleter> event(gdk_event_new(type));
    event->button.window = GDK_WINDOW(g_object_ref(picture.get_window()->gobj()));
    event->button.button = button;
    event->button.x = x;
    event->button.y = y;
    event->button.x_root = x;
    event->button.y_root = y;
    event->button.time = time;
    gdk_event_set_device(event.get(),
                         gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_widget_event(GTK_WIDGET(picture.gobj()), event.get());
  }

  static int ChildX(Gtk::Widget& child) {
    int x = 0;
    gtk_container_child_get(GTK_CONTAINER(child.get_parent()->gobj()), GTK_WIDGET(child.gobj()), "x", &x,
                            nullptr);
    return x;
  }
  static int ChildY(Gtk::Widget& child) {
    int y = 0;
    gtk_container_child_get(GTK_CONTAINER(child.get_parent()->gobj()), GTK_WIDGET(child.gobj()), "y", &y,
                            nullptr);
    return y;
  }

  FormWindow form_{kForm};
  Glib::RefPtr<Gdk::Pixbuf> hand_ =
      Gdk::Pixbuf::create_from_resource(std::string(kResourcePrefix) + std::string(kForm.cursor_resource));
  std::vector<std::unique_ptr<PictureButton>> pictures_;
};

struct ClickCase {
  const char* name;
  double release_x, release_y;
  guint button;
  bool press_first;
  bool hide_before_release;
  int clicks;
};

class PictureClicks : public PlatformFixture, public ::testing::WithParamInterface<ClickCase> {};

TEST_P(PictureClicks, OnlyAPressAndReleaseOnTheSameVisiblePictureClicks) {
  const ClickCase& c = GetParam();
  PictureButton& picture = Make(Image9);
  int clicks = 0;
  picture.signal_click().connect([&] { ++clicks; });
  if (c.press_first) Send(picture, GDK_BUTTON_PRESS, 30, 30, c.button);
  if (c.hide_before_release) picture.SetVisible(false);
  Send(picture, GDK_BUTTON_RELEASE, c.release_x, c.release_y, c.button);
  EXPECT_EQ(clicks, c.clicks);
}

const ClickCase kClickCases[] = {
    {"PressAndReleaseInside", 40, 40, 1, true, false, 1}, {"ReleasedOutside", 200, 40, 1, true, false, 0},
    {"ReleaseWithoutPress", 40, 40, 1, false, false, 0},  {"RightButton", 40, 40, 3, true, false, 0},
    {"HiddenBeforeRelease", 40, 40, 1, true, true, 0},
};
INSTANTIATE_TEST_SUITE_P(Cases, PictureClicks, ::testing::ValuesIn(kClickCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlatformFixture, TheSecondPressOfADoubleClickClicksNothingWhicheverPictureItLandsOn) {
  auto settings = Gtk::Settings::get_default();
  settings->property_gtk_double_click_time() = 400;
  settings->property_gtk_double_click_distance() = 5;
  PictureButton& play = Make(Image9);
  PictureButton& stop = Make(Image10);
  std::vector<std::string> clicks;
  play.signal_click().connect([&] { clicks.emplace_back("play"); });
  stop.signal_click().connect([&] { clicks.emplace_back("stop"); });
  // (picture, time of its press and release, milliseconds)
  const std::vector<std::pair<PictureButton*, guint32>> presses = {
      {&play, 1000},  // click
      {&stop, 1100},  // the second press of a double click
      {&stop, 1200},  // a new click
      {&play, 1700},  // slower than the double-click time after the last
  };
  for (const auto& [picture, time] : presses) {
    Send(*picture, GDK_BUTTON_PRESS, 30, 30, 1, time);
    Send(*picture, GDK_BUTTON_RELEASE, 30, 30, 1, time + 50);
  }
  EXPECT_EQ(clicks, (std::vector<std::string>{"play", "stop", "play"}));
}

TEST_F(PlatformFixture, CursorAndTooltipFollowTheLayout) {
  PictureButton& play = Make(Image9);
  PictureButton& logo = Make(Image5);
  PictureButton& stop = Make(Image10);
  EXPECT_TRUE(play.get_window()->get_cursor());
  EXPECT_EQ(play.get_tooltip_text(), "Ascolta in diretta Radio Kelvo");
  EXPECT_TRUE(logo.get_window()->get_cursor());
  EXPECT_FALSE(logo.get_has_tooltip());
  EXPECT_FALSE(stop.get_window()->get_cursor());
  EXPECT_FALSE(stop.get_has_tooltip());
}

TEST_F(PlatformFixture, PicturesAreStretchedToTheirRectangleAndMoveInPixels) {
  PictureButton& stop = Make(Image10);  // a 230×231 picture in a 1005-twip square
  int width = 0;
  int height = 0;
  stop.get_size_request(width, height);
  EXPECT_EQ(width, 67);
  EXPECT_EQ(height, 67);
  EXPECT_EQ(ChildY(stop), 544);
  stop.SetTop(6720);
  stop.SetLeft(120);
  EXPECT_EQ(ChildX(stop), 8);
  EXPECT_EQ(ChildY(stop), 448);
  EXPECT_EQ(stop.Top(), 6720);
}

TEST_F(PlatformFixture, WindowWidthIsOuterAndReadsBackAtOnce) {
  // Not yet framed by a window manager: the outer size is the client size.
  EXPECT_FLOAT_EQ(form_.Width(), 5175);
  EXPECT_FLOAT_EQ(form_.Height(), 7815);
  form_.SetWidth(17280);
  EXPECT_FLOAT_EQ(form_.Width(), 17280);
  form_.SetWidth(10630);  // 708.67 px: the nearest whole pixel
  EXPECT_FLOAT_EQ(form_.Width(), 709 * 15);
  EXPECT_FLOAT_EQ(form_.Height(), 7815);
}

TEST_F(PlatformFixture, PaneResizesFromItsLeftEdge) {
  HostPane pane(form_, LayoutRow(WebBrowser1));
  int width = 0;
  int height = 0;
  pane.get_size_request(width, height);
  EXPECT_EQ(width, 767);  // 11500 twips from x = 5400
  EXPECT_EQ(height, 505);
  pane.SetWidth(4850);
  pane.get_size_request(width, height);
  EXPECT_EQ(width, 323);
  EXPECT_EQ(height, 505);
  EXPECT_EQ(ChildX(pane), 360);
  EXPECT_FLOAT_EQ(pane.Width(), 4850);
}

}  // namespace
}  // namespace kelvo
