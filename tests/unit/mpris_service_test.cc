// The player as the desktop's media controls see it, on a private session
// bus: what they read, what they are told as it changes, and what their
// calls reach.
#include "app/mpris_service.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/glib_ptr.h"

namespace kelvo {
namespace {

using Clock = std::chrono::steady_clock;

// Stops the private bus daemon before dropping the last reference to it. The fixture's members are
// declared so that both connections close before this runs.
struct TestBusDeleter {
  void operator()(GTestDBus* bus) const {
    g_test_dbus_down(bus);
    g_object_unref(bus);
  }
};

// Polls `done`, draining every ready event on the default main context between checks and sleeping
// 1 ms so an idle wait does not spin. Gives up with false once 5 s have passed; a condition
// already true returns true without running the loop.
bool RunUntil(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (Clock::now() >= deadline) {
      return false;
    }
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Keeps the main loop turning for `duration` whatever happens on it. Because RunUntil stops at its
// own 5 s deadline, a longer duration is cut to 5 s.
void RunFor(std::chrono::milliseconds duration) {
  const auto end = Clock::now() + duration;
  RunUntil([&] { return Clock::now() >= end; });
}

// Opens a fresh connection to the private bus and registers with it, so the connection gets its
// own unique name. A failed connection yields a null pointer, which SetUp asserts against.
GObjectPtr<GDBusConnection> Connect(const std::string& address) {
  return GObjectPtr<GDBusConnection>(g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr));
}

// What a PropertiesChanged signal said: the changed properties, printed.
struct Change {
  std::string status;  // empty when not among them
  std::string title;   // xesam:title of the metadata, empty when not among them
};

// Each test gets its own bus daemon with two connections: one the service under test claims its
// name on, and one standing for the desktop, which calls the service and records every
// PropertiesChanged it emits. Handlers log into calls_ and the signal callback into changes_.
class MprisServiceTest : public ::testing::Test {
 protected:
  // The bus must be up before its address is read. The subscription names no sender, so signals on
  // the player's path from any connection land in changes_.
  void SetUp() override {
    test_bus_.reset(g_test_dbus_new(G_TEST_DBUS_NONE));
    g_test_dbus_up(test_bus_.get());
    address_ = g_test_dbus_get_bus_address(test_bus_.get());
    player_bus_ = Connect(address_);
    desktop_ = Connect(address_);
    ASSERT_TRUE(player_bus_ && desktop_);
    g_dbus_connection_signal_subscribe(desktop_.get(), nullptr, "org.freedesktop.DBus.Properties",
                                       "PropertiesChanged", "/org/mpris/MediaPlayer2", nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, &MprisServiceTest::OnChanged, this, nullptr);
  }

  // Player commands log their method name, and the root interface logs the lowercase words raise
  // and quit, so the log shows which handler each call reached.
  std::unique_ptr<MprisService> MakeService(GDBusConnection* bus, const std::string& art_url = {}) {
    return std::make_unique<MprisService>(
        bus, "it.radiokelvo.KelvoPlayer", art_url,
        MprisService::Handlers{.command = [this](std::string_view method) { calls_.emplace_back(method); },
                               .raise = [this] { calls_.emplace_back("raise"); },
                               .quit = [this] { calls_.emplace_back("quit"); }});
  }

  // The service answers on this thread's main loop, so calls to it run the
  // loop while they wait. Null on an error.
  GVariant* CallAndWait(const char* destination, const char* path, const char* interface, const char* method,
                        GVariant* parameters) {
    struct Pending {
      GVariant* reply = nullptr;
      bool done = false;
    } pending;
    g_dbus_connection_call(
        desktop_.get(), destination, path, interface, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr,
        [](GObject* bus, GAsyncResult* result, gpointer data) {
          // Runs on the main loop once the reply or an error arrives. The error is dropped,
          // leaving reply null, and the caller owns any reply returned.
          auto* p = static_cast<Pending*>(data);
          p->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
          p->done = true;
        },
        &pending);
    RunUntil([&] { return pending.done; });
    return pending.reply;
  }

  // Claiming the name is asynchronous, so this asks the bus daemon again and again until it
  // reports an owner or 5 s pass. Each question is itself a round trip on the loop.
  bool NameOwned() {
    return RunUntil([&] {
      GVariant* reply =
          CallAndWait("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                      g_variant_new("(s)", std::string(MprisService::kBusName).c_str()));
      gboolean has = FALSE;
      if (reply != nullptr) {
        g_variant_get(reply, "(b)", &has);
        g_variant_unref(reply);
      }
      return has == TRUE;
    });
  }

  // A property as the desktop reads it, printed by GVariant.
  std::string Read(const char* interface, const char* property) {
    GVariant* reply =
        CallAndWait(std::string(MprisService::kBusName).c_str(), "/org/mpris/MediaPlayer2",
                    "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, property));
    // A readable marker stands in place of a value, so a failed Get shows up in the EXPECT_EQ
    // message rather than as a crash.
    if (reply == nullptr) {
      return "<error>";
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    const GCharPtr printed(g_variant_print(value, FALSE));
    g_variant_unref(value);
    g_variant_unref(reply);
    return printed.get();
  }

  void Call(const char* interface, const char* method) {
    GVariant* reply = CallAndWait(std::string(MprisService::kBusName).c_str(), "/org/mpris/MediaPlayer2",
                                  interface, method, nullptr);
    // ASSERT here ends only this helper; the message names the method that got no reply.
    ASSERT_NE(reply, nullptr) << method;
    g_variant_unref(reply);
  }

  static void OnChanged(GDBusConnection* /*bus*/, const gchar* /*sender*/, const gchar* /*path*/,
                        const gchar* /*interface*/, const gchar* /*signal*/, GVariant* parameters,
                        gpointer self) {
    // PropertiesChanged carries (interface, changed properties, invalidated names), and child 1 is
    // the dictionary. The borrowed &s strings are copied into the Change before the values holding
    // them are released. A signal naming neither property still adds an empty Change.
    GVariant* changed = g_variant_get_child_value(parameters, 1);
    Change change;
    const gchar* status = nullptr;
    if (g_variant_lookup(changed, "PlaybackStatus", "&s", &status)) {
      change.status = status;
    }
    GVariant* metadata = g_variant_lookup_value(changed, "Metadata", G_VARIANT_TYPE_VARDICT);
    if (metadata != nullptr) {
      const gchar* title = nullptr;
      if (g_variant_lookup(metadata, "xesam:title", "&s", &title)) {
        change.title = title;
      }
      g_variant_unref(metadata);
    }
    g_variant_unref(changed);
    static_cast<MprisServiceTest*>(self)->changes_.push_back(change);
  }

  // Members are destroyed in reverse order, so both connections close before test_bus_ takes the
  // daemon down.
  std::unique_ptr<GTestDBus, TestBusDeleter> test_bus_;
  std::string address_;
  GObjectPtr<GDBusConnection> player_bus_;
  GObjectPtr<GDBusConnection> desktop_;
  std::vector<std::string> calls_;
  std::vector<Change> changes_;
};

TEST_F(MprisServiceTest, TellsTheDesktopEachChangeOfTheWishAndTheSong) {
  auto service = MakeService(player_bus_.get());
  ASSERT_TRUE(NameOwned());
  EXPECT_EQ(Read("org.mpris.MediaPlayer2.Player", "PlaybackStatus"), "'Stopped'");

  service->SetPlaying(true);
  service->SetSong("Artist - Song");
  service->SetSong("Artist - Song");  // no news: not told again
  service->SetSong("");               // the station names none
  service->SetSong("Next - One");
  service->SetPlaying(false);  // a stop forgets the song
  service->SetPlaying(false);
  // Seven setter calls make five signals, because the repeated song and the second stop change
  // nothing. Without a song the title is the station's name, both on the first play and after the
  // empty song.
  ASSERT_TRUE(RunUntil([&] { return changes_.size() >= 5; }));
  // One more pass over the loop gives a sixth, unexpected signal a chance to arrive before the
  // count is checked.
  g_main_context_iteration(nullptr, FALSE);

  ASSERT_EQ(changes_.size(), 5u);
  const std::vector<std::pair<std::string, std::string>> expected = {{"Playing", "Radio Kelvo"},
                                                                     {"", "Artist - Song"},
                                                                     {"", "Radio Kelvo"},
                                                                     {"", "Next - One"},
                                                                     {"Stopped", "Radio Kelvo"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(changes_[i].status, expected[i].first) << i;
    EXPECT_EQ(changes_[i].title, expected[i].second) << i;
  }
  EXPECT_EQ(Read("org.mpris.MediaPlayer2.Player", "PlaybackStatus"), "'Stopped'");
}

TEST_F(MprisServiceTest, ShowsTheStationAndItsLogo) {
  auto service = MakeService(player_bus_.get(), "file:///usr/share/icons/hicolor/48x48/apps/logo.png");
  ASSERT_TRUE(NameOwned());
  EXPECT_EQ(Read("org.mpris.MediaPlayer2", "Identity"), "'Kelvo Player'");
  EXPECT_EQ(Read("org.mpris.MediaPlayer2", "DesktopEntry"), "'it.radiokelvo.KelvoPlayer'");
  EXPECT_EQ(Read("org.mpris.MediaPlayer2.Player", "CanSeek"), "false");
  service->SetPlaying(true);
  service->SetSong("It's \"Live\"");
  // The song becomes the title, the artist list holds the station, the track id is one fixed path
  // and the art URL passes through as given. The title holds a single quote, so it prints
  // double-quoted with its double quotes escaped.
  EXPECT_EQ(Read("org.mpris.MediaPlayer2.Player", "Metadata"),
            R"({'mpris:trackid': <objectpath '/it/radiokelvo/KelvoPlayer/LiveStream'>, )"
            R"('xesam:title': <"It's \"Live\"">, 'xesam:artist': <['Radio Kelvo']>, )"
            R"('mpris:artUrl': <'file:///usr/share/icons/hicolor/48x48/apps/logo.png'>})");
}

TEST_F(MprisServiceTest, PassesEveryCallOnAfterAnsweringIt) {
  auto service = MakeService(player_bus_.get());
  ASSERT_TRUE(NameOwned());
  // Each call must get a reply, and the handler log must then hold every call in the order made.
  for (const char* method : {"Play", "Pause", "PlayPause", "Stop", "Next"}) {
    Call("org.mpris.MediaPlayer2.Player", method);
  }
  Call("org.mpris.MediaPlayer2", "Raise");
  Call("org.mpris.MediaPlayer2", "Quit");
  EXPECT_EQ(calls_,
            (std::vector<std::string>{"Play", "Pause", "PlayPause", "Stop", "Next", "raise", "quit"}));
}

TEST_F(MprisServiceTest, AnotherHolderOfTheNameKeepsIt) {
  const GObjectPtr<GDBusConnection> other = Connect(address_);
  // The first service, on another connection, claims the name; the second asks for it while the
  // first still holds it.
  auto first = MakeService(other.get());
  ASSERT_TRUE(NameOwned());
  auto second = MakeService(player_bus_.get());
  // Its request is answered; the name stays where it is.
  RunFor(std::chrono::milliseconds(300));
  GVariant* reply =
      CallAndWait("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                  g_variant_new("(s)", std::string(MprisService::kBusName).c_str()));
  ASSERT_NE(reply, nullptr);
  const gchar* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  EXPECT_STREQ(owner, g_dbus_connection_get_unique_name(other.get()));
  g_variant_unref(reply);
}

}  // namespace
}  // namespace kelvo
