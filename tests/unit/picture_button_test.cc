// The platform layer against real GTK (needs a display: the suite runs under Xvfb).
#include "window/picture_button.h"

#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <gtkmm/entry.h>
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

// gdk_event_free also releases the event's window, which is why each event built here takes its
// own reference on the window it names.
struct EventDeleter {
  void operator()(GdkEvent* event) const { gdk_event_free(event); }
};

class PlatformFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Fails the suite when no display can be opened. gtkmm's wrappers are set up by hand because
    // no Gtk::Main object is created.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    Gtk::Main::init_gtkmm_internals();
  }

  PictureButton& Make(ControlName name) {
    // Each picture is owned by pictures_ for the test's life, so the returned reference stays
    // valid. Showing the form and then pumping the loop, for at most 5 s, waits until the picture
    // is allocated more than 1 pixel of width.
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
    // The seat's pointer is set as the event's device, and the event goes straight to the widget
    // through gtk_widget_event, so its handlers have run when Send returns.
    gdk_event_set_device(event.get(),
                         gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_widget_event(GTK_WIDGET(picture.gobj()), event.get());
  }

  // Delivers a synthetic key event to the picture, as GTK does to the focus.
  static void SendKey(PictureButton& picture, GdkEventType type, guint keyval) {
    std::unique_ptr<GdkEvent, EventDeleter> event(gdk_event_new(type));
    event->key.window = GDK_WINDOW(g_object_ref(picture.get_window()->gobj()));
    event->key.keyval = keyval;
    event->key.time = GDK_CURRENT_TIME;
    gdk_event_set_device(event.get(),
                         gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_widget_event(GTK_WIDGET(picture.gobj()), event.get());
  }

  // Dispatches until nothing is ready, without blocking, so queued work such as a deferred click
  // has run.
  static void RunPendingEvents() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  static AtkObject* AccessibleOf(PictureButton& picture) {
    return gtk_widget_get_accessible(GTK_WIDGET(picture.gobj()));
  }

  // Reads the position GTK stores for the child in its parent container, in pixels rather than the
  // control's twips.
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

  // Members are destroyed in reverse order, so the pictures go before the cursor pixbuf and before
  // the form they sit on.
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
  // The press is always at (30, 30); the release lands where the case says, with the same button.
  Send(picture, GDK_BUTTON_RELEASE, c.release_x, c.release_y, c.button);
  EXPECT_EQ(clicks, c.clicks);
}

// Only the first case clicks. A release outside, a release without a press, the right button, or a
// picture hidden before the release gives none.
const ClickCase kClickCases[] = {
    {"PressAndReleaseInside", 40, 40, 1, true, false, 1}, {"ReleasedOutside", 200, 40, 1, true, false, 0},
    {"ReleaseWithoutPress", 40, 40, 1, false, false, 0},  {"RightButton", 40, 40, 3, true, false, 0},
    {"HiddenBeforeRelease", 40, 40, 1, true, true, 0},
};
INSTANTIATE_TEST_SUITE_P(Cases, PictureClicks, ::testing::ValuesIn(kClickCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlatformFixture, TheSecondPressOfADoubleClickClicksNothingWhicheverPictureItLandsOn) {
  auto settings = Gtk::Settings::get_default();
  // The double-click window is 400 ms and 5 px. Both pictures get the same screen position, (30,
  // 30), so distance does not tell their presses apart.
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
  // Press and release are 50 ms apart. The stop press at 1100 is 100 ms after play's, so it is
  // taken as the second half of a double click and clicks nothing. The press at 1200 begins a new
  // click, and play at 1700 is 500 ms later, past the 400 ms window.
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
  // Cursor and tooltip come from each picture's layout row: the logo has a cursor but no tooltip,
  // and stop has neither.
  EXPECT_TRUE(play.get_window()->get_cursor());
  EXPECT_EQ(play.get_tooltip_text(), "Ascolta in diretta Radio Kelvo");
  EXPECT_TRUE(logo.get_window()->get_cursor());
  EXPECT_FALSE(logo.get_has_tooltip());
  EXPECT_FALSE(stop.get_window()->get_cursor());
  EXPECT_FALSE(stop.get_has_tooltip());
}

struct KeyCase {
  const char* name;
  std::vector<std::pair<GdkEventType, guint>> keys;
  bool focus_leaves_between;
  int clicks;
};

class PictureKeys : public PlatformFixture, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(PictureKeys, SpaceOrEnterClicksOnceOnRelease) {
  const KeyCase& c = GetParam();
  PictureButton& play = Make(Image9);
  int clicks = 0;
  play.signal_click().connect([&] { ++clicks; });
  for (std::size_t i = 0; i < c.keys.size(); ++i) {
    // Before the second key, a focus-out is sent to the picture, so a press followed by losing the
    // focus must not click on the release.
    if (c.focus_leaves_between && i == 1) {
      std::unique_ptr<GdkEvent, EventDeleter> out(gdk_event_new(GDK_FOCUS_CHANGE));
      out->focus_change.window = GDK_WINDOW(g_object_ref(play.get_window()->gobj()));
      out->focus_change.in = FALSE;
      gtk_widget_send_focus_change(GTK_WIDGET(play.gobj()), out.get());
    }
    SendKey(play, c.keys[i].first, c.keys[i].second);
  }
  EXPECT_EQ(clicks, c.clicks);
}

// Only a press and release of the same activating key clicks, and only once, however many repeated
// presses come first.
const KeyCase kKeyCases[] = {
    {"Space", {{GDK_KEY_PRESS, GDK_KEY_space}, {GDK_KEY_RELEASE, GDK_KEY_space}}, false, 1},
    {"Enter", {{GDK_KEY_PRESS, GDK_KEY_Return}, {GDK_KEY_RELEASE, GDK_KEY_Return}}, false, 1},
    {"KeypadEnter", {{GDK_KEY_PRESS, GDK_KEY_KP_Enter}, {GDK_KEY_RELEASE, GDK_KEY_KP_Enter}}, false, 1},
    // Held down: the repeated presses come before the one release.
    {"HeldEnter",
     {{GDK_KEY_PRESS, GDK_KEY_Return}, {GDK_KEY_PRESS, GDK_KEY_Return}, {GDK_KEY_RELEASE, GDK_KEY_Return}},
     false,
     1},
    {"ReleaseWithoutPress", {{GDK_KEY_RELEASE, GDK_KEY_Return}}, false, 0},
    {"PressedThenFocusLeft", {{GDK_KEY_PRESS, GDK_KEY_space}, {GDK_KEY_RELEASE, GDK_KEY_space}}, true, 0},
    {"AnotherKeyReleased", {{GDK_KEY_PRESS, GDK_KEY_space}, {GDK_KEY_RELEASE, GDK_KEY_Return}}, false, 0},
    {"OtherKey", {{GDK_KEY_PRESS, GDK_KEY_a}, {GDK_KEY_RELEASE, GDK_KEY_a}}, false, 0},
};
INSTANTIATE_TEST_SUITE_P(Cases, PictureKeys, ::testing::ValuesIn(kKeyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlatformFixture, AssistiveTechnologiesSeeEachPictureByItsRow) {
  PictureButton& play = Make(Image9);
  PictureButton& stop = Make(Image10);
  PictureButton& card = Make(Image11);
  EXPECT_EQ(atk_object_get_role(AccessibleOf(play)), ATK_ROLE_PUSH_BUTTON);
  EXPECT_STREQ(atk_object_get_name(AccessibleOf(play)), "Ascolta in diretta Radio Kelvo");
  EXPECT_EQ(atk_object_get_role(AccessibleOf(stop)), ATK_ROLE_PUSH_BUTTON);
  EXPECT_STREQ(atk_object_get_name(AccessibleOf(stop)), "Ferma la diretta di Radio Kelvo");
  EXPECT_EQ(atk_object_get_role(AccessibleOf(card)), ATK_ROLE_IMAGE);
  // rfind from position 0 tests only whether the description begins with the text.
  EXPECT_EQ(
      std::string(atk_object_get_description(AccessibleOf(card))).rfind("Contatti Radio Kelvo. E-mail:", 0),
      0U);
  // The card is not a button: it reads as an image and cannot take the focus.
  EXPECT_TRUE(play.get_can_focus());
  EXPECT_FALSE(card.get_can_focus());
}

TEST_F(PlatformFixture, TheActionClicksAVisibleButtonOnlyAndTheCardHasNone) {
  PictureButton& play = Make(Image9);
  PictureButton& card = Make(Image11);
  int clicks = 0;
  play.signal_click().connect([&] { ++clicks; });
  AtkAction* action = ATK_ACTION(AccessibleOf(play));
  ASSERT_EQ(atk_action_get_n_actions(action), 1);
  EXPECT_STREQ(atk_action_get_name(action, 0), "click");
  // Index 1 is past the single action and is refused.
  EXPECT_FALSE(atk_action_do_action(action, 1));
  // The action is accepted at once but the click is queued on the main loop. Once the button is
  // hidden it refuses the action and queues nothing.
  ASSERT_TRUE(atk_action_do_action(action, 0));
  EXPECT_EQ(clicks, 0) << "the caller is answered before the click runs";
  RunPendingEvents();
  EXPECT_EQ(clicks, 1);
  play.SetVisible(false);
  EXPECT_FALSE(atk_action_do_action(action, 0));
  RunPendingEvents();
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(atk_action_get_n_actions(ATK_ACTION(AccessibleOf(card))), 0);
}

TEST_F(PlatformFixture, ControlsOutsideTheWindowOrHiddenAreNotShowingAndTellWhenTheyComeIntoView) {
  PictureButton& play = Make(Image9);
  PictureButton& stop = Make(Image10);  // shown, in the parking strip below the client area
  PictureButton& card = Make(Image11);  // right of the narrow window
  HostPane pane(form_, LayoutRow(WebBrowser1));
  HostPane parked(form_, LayoutRow(WindowsMediaPlayer1));
  RunPendingEvents();
  const auto showing = [](Gtk::Widget& control) {
    AtkStateSet* states = atk_object_ref_state_set(gtk_widget_get_accessible(control.gobj()));
    const bool result = atk_state_set_contains_state(states, ATK_STATE_SHOWING);
    g_object_unref(states);
    return result;
  };
  // At 15 twips a pixel, stop starts at y 544 px, below the narrow window's 521-px client height,
  // and the card and the web pane lie right of its 345-px width. The parked pane is out of view
  // throughout.
  EXPECT_TRUE(showing(play));
  EXPECT_FALSE(showing(stop));
  EXPECT_FALSE(showing(card));
  EXPECT_FALSE(showing(pane));
  EXPECT_FALSE(showing(parked));
  std::vector<std::string> told;  // the card's changes of state, as "showing=1"
  AtkObject* card_accessible = gtk_widget_get_accessible(GTK_WIDGET(card.gobj()));
  // Records the card's accessible state changes as name=0 or name=1. The handler is disconnected
  // before the check, so no later change lands in `told`.
  const gulong handler =
      g_signal_connect(card_accessible, "state-change",
                       G_CALLBACK(+[](AtkObject*, const gchar* state, gboolean set, gpointer log) {
                         static_cast<std::vector<std::string>*>(log)->push_back(std::string(state) + "=" +
                                                                                std::to_string(set));
                       }),
                       &told);

  // Widening the window to 17280 brings the card and the web pane into view. Moving stop to 6720
  // twips, 448 px, puts it inside the client area, and hiding play takes it out. The loop waits up
  // to 5 s for GTK to lay this out.
  form_.SetWidth(17280);
  stop.SetTop(6720);
  play.SetVisible(false);
  const gint64 deadline = g_get_monotonic_time() + gint64{5} * G_USEC_PER_SEC;
  while ((!showing(card) || !showing(stop)) && g_get_monotonic_time() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
  }
  RunPendingEvents();
  EXPECT_TRUE(showing(card));
  EXPECT_TRUE(showing(pane));
  EXPECT_TRUE(showing(stop));
  EXPECT_FALSE(showing(play));
  EXPECT_FALSE(showing(parked));
  g_signal_handler_disconnect(card_accessible, handler);
  // The card must announce coming into view exactly once.
  EXPECT_EQ(told, std::vector<std::string>{"showing=1"});
}

TEST_F(PlatformFixture, TabVisitsTheVisibleButtonsInOrderAndGoesRound) {
  PictureButton& social = Make(Image1);
  PictureButton& logo = Make(Image5);
  PictureButton& play = Make(Image9);
  PictureButton& stop = Make(Image10);
  PictureButton& podcast = Make(Image6);
  Make(Image11);
  stop.SetVisible(false);
  // The hidden stop is skipped, and Image11, made but left out of the tab order, is never visited.
  // Forward Tab wraps from the last button to the first, and backward goes round the same ring.
  form_.SetTabOrder({&social, &logo, &play, &stop, &podcast});
  EXPECT_EQ(form_.get_focus(), nullptr) << "no control has the focus before the keyboard gives it";
  const auto focused = [&] {
    Gtk::Widget* widget = form_.get_focus();
    return widget == nullptr ? std::string("none") : std::string(widget->get_name());
  };
  std::vector<std::string> visited;
  for (int i = 0; i < 5; ++i) {
    form_.child_focus(Gtk::DIR_TAB_FORWARD);
    visited.push_back(focused());
  }
  EXPECT_EQ(visited, (std::vector<std::string>{"Image1", "Image5", "Image9", "Image6", "Image1"}));
  visited.clear();
  for (int i = 0; i < 2; ++i) {
    form_.child_focus(Gtk::DIR_TAB_BACKWARD);
    visited.push_back(focused());
  }
  EXPECT_EQ(visited, (std::vector<std::string>{"Image6", "Image9"}));
}

TEST_F(PlatformFixture, AKeyThatLeavesThePageMovesTheFocusOnceThoughThePageHandsItBackTwice) {
  PictureButton& podcast = Make(Image6);
  PictureButton& social = Make(Image1);
  HostPane pane(form_, LayoutRow(WebBrowser1));
  Gtk::Entry page;  // a focusable page in the pane
  pane.Host(page);
  form_.SetTabOrder({&social, &podcast, &pane});
  RunPendingEvents();
  // Builds a real Tab key press on the form's window, with its hardware keycode and the keyboard
  // device, and delivers it synchronously; each press is given its own time.
  const auto press_tab = [&](guint32 time) {
    std::unique_ptr<GdkEvent, EventDeleter> event(gdk_event_new(GDK_KEY_PRESS));
    event->key.window = GDK_WINDOW(g_object_ref(form_.get_window()->gobj()));
    event->key.keyval = GDK_KEY_Tab;
    event->key.time = time;
    // GTK finds the window's key bindings by the key's code.
    GdkKeymapKey* keys = nullptr;
    gint n_keys = 0;
    ASSERT_TRUE(gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()),
                                                  GDK_KEY_Tab, &keys, &n_keys));
    event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    g_free(keys);
    gdk_event_set_device(event.get(),
                         gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_widget_event(GTK_WIDGET(form_.gobj()), event.get());
  };
  const auto focus = [&]() -> Gtk::Widget* { return form_.get_focus(); };
  const auto widget = [](Gtk::Widget& w) { return &w; };
  // The focus starts inside the page hosted in the pane.
  page.grab_focus();
  press_tab(1000);  // the page passes the key on: out of it
  EXPECT_EQ(focus(), widget(social));
  form_.child_focus(Gtk::DIR_TAB_FORWARD);  // and hands the focus back for it too
  EXPECT_EQ(focus(), widget(social));
  press_tab(1100);  // the next key moves on
  EXPECT_EQ(focus(), widget(podcast));
  press_tab(1200);
  // Tabbing onto the pane puts the focus in its page.
  EXPECT_EQ(focus(), widget(page));
}

TEST_F(PlatformFixture, PicturesAreStretchedToTheirRectangleAndMoveInPixels) {
  PictureButton& stop = Make(Image10);  // a 230×231 picture in a 1005-twip square
  int width = 0;
  int height = 0;
  stop.get_size_request(width, height);
  // 1005 twips / 15 = 67 px each way. The starting top, 544 px, is 8160 twips, below the client
  // area.
  EXPECT_EQ(width, 67);
  EXPECT_EQ(height, 67);
  EXPECT_EQ(ChildY(stop), 544);
  stop.SetTop(6720);
  stop.SetLeft(120);
  // SetLeft(120) and SetTop(6720) become 120 / 15 = 8 px and 6720 / 15 = 448 px, while Top() reads
  // back the twips that were set.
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
  // 10630 / 15 = 708.67 px, set as 709, so the width reads back as 709 × 15 = 10635, not 10630;
  // the height is untouched.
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
  // 4850 / 15 = 323.33 px, so 323. The left edge stays at 360 px, which is 5400 twips, and only
  // the right edge moves.
  EXPECT_EQ(width, 323);
  EXPECT_EQ(height, 505);
  EXPECT_EQ(ChildX(pane), 360);
  // Unlike the window, the pane reads back the twips it was set to: 4850 rather than 323 × 15 =
  // 4845.
  EXPECT_FLOAT_EQ(pane.Width(), 4850);
}

}  // namespace
}  // namespace kelvo
