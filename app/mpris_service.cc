/*
 * Exports the player at one object path on the session bus. A single static vtable routes method
 * calls and property reads to the instance passed as user data. Player-interface methods go to the
 * command handler by name, and Raise and Quit on the root interface go to their own handlers.
 * SetPlaying and SetSong change playing_ and song_, then broadcast PropertiesChanged. The signal
 * is built by the same Property and Metadata readers that answer reads, so the two agree. The
 * constructor registers both interfaces before owning the name, and the destructor releases the
 * name before unregistering them.
 */
#include "app/mpris_service.h"

#include <array>
#include <utility>

#include "core/layout_table.h"

namespace kelvo {
namespace {

// Shared by both registrations and by every emitted signal.
constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";
constexpr const char* kRootInterface = "org.mpris.MediaPlayer2";
// Routes method calls in OnMethodCall and names the interface of every PropertiesChanged signal.
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";
constexpr const char* kStationName = "Radio Kelvo";
// The one "track": the live stream.
constexpr const char* kTrackId = "/it/radiokelvo/KelvoPlayer/LiveStream";

// What the desktop may call and read. A live stream has no tracks, no
// position and no rate but its own; the volume is the player's fixed one.
constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.mpris.MediaPlayer2">
    <method name="Raise"/>
    <method name="Quit"/>
    <property name="CanQuit" type="b" access="read"/>
    <property name="CanRaise" type="b" access="read"/>
    <property name="HasTrackList" type="b" access="read"/>
    <property name="Identity" type="s" access="read"/>
    <property name="DesktopEntry" type="s" access="read"/>
    <property name="SupportedUriSchemes" type="as" access="read"/>
    <property name="SupportedMimeTypes" type="as" access="read"/>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="Next"/>
    <method name="Previous"/>
    <method name="Pause"/>
    <method name="PlayPause"/>
    <method name="Stop"/>
    <method name="Play"/>
    <method name="Seek"><arg name="Offset" type="x" direction="in"/></method>
    <method name="SetPosition">
      <arg name="TrackId" type="o" direction="in"/>
      <arg name="Position" type="x" direction="in"/>
    </method>
    <method name="OpenUri"><arg name="Uri" type="s" direction="in"/></method>
    <signal name="Seeked"><arg name="Position" type="x"/></signal>
    <property name="PlaybackStatus" type="s" access="read"/>
    <property name="Rate" type="d" access="read"/>
    <property name="Metadata" type="a{sv}" access="read"/>
    <property name="Volume" type="d" access="read"/>
    <property name="Position" type="x" access="read"/>
    <property name="MinimumRate" type="d" access="read"/>
    <property name="MaximumRate" type="d" access="read"/>
    <property name="CanGoNext" type="b" access="read"/>
    <property name="CanGoPrevious" type="b" access="read"/>
    <property name="CanPlay" type="b" access="read"/>
    <property name="CanPause" type="b" access="read"/>
    <property name="CanSeek" type="b" access="read"/>
    <property name="CanControl" type="b" access="read"/>
  </interface>
</node>)";

// One read-only boolean property, with the interface and name it answers to and its constant
// value.
struct FlagProperty {
  std::string_view interface;
  std::string_view name;
  bool value;
};
// Property searches this table before any other branch, so a name listed here never reaches the
// later ones.
constexpr std::array<FlagProperty, 9> kFlags{{
    {"org.mpris.MediaPlayer2", "CanQuit", true},
    {"org.mpris.MediaPlayer2", "CanRaise", true},
    {"org.mpris.MediaPlayer2", "HasTrackList", false},
    {"org.mpris.MediaPlayer2.Player", "CanGoNext", false},
    {"org.mpris.MediaPlayer2.Player", "CanGoPrevious", false},
    {"org.mpris.MediaPlayer2.Player", "CanPlay", true},
    {"org.mpris.MediaPlayer2.Player", "CanPause", true},
    {"org.mpris.MediaPlayer2.Player", "CanSeek", false},
    {"org.mpris.MediaPlayer2.Player", "CanControl", true},
}};

// The function-local static parses the XML on the first call only, and every instance shares the
// result. Index 0 of its interfaces is the root interface and index 1 the Player, following the
// XML order.
GDBusNodeInfo* Introspection() {
  // Parsed once; kept for the life of the program.
  static GDBusNodeInfo* const info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return info;
}

// The empty string array returned for both SupportedUriSchemes and SupportedMimeTypes.
GVariant* NoStrings() { return g_variant_new_strv(nullptr, 0); }

}  // namespace

// Takes a reference of its own on the bus, released by bus_, so the connection outlives the
// registrations it holds.
MprisService::MprisService(GDBusConnection* bus, std::string desktop_entry, std::string art_url,
                           Handlers handlers)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
      desktop_entry_(std::move(desktop_entry)),
      art_url_(std::move(art_url)),
      handlers_(std::move(handlers)) {
  // One vtable serves both interfaces, and the callbacks tell them apart by their interface
  // argument. The set-property slot is null because every property is read-only.
  static const GDBusInterfaceVTable vtable{
      &MprisService::OnMethodCall, &MprisService::OnGetProperty, nullptr, {}};
  GDBusNodeInfo* info = Introspection();
  // A failed registration returns 0, which the destructor skips.
  root_registration_ = g_dbus_connection_register_object(bus, kObjectPath, info->interfaces[0], &vtable, this,
                                                         nullptr, nullptr);
  player_registration_ = g_dbus_connection_register_object(bus, kObjectPath, info->interfaces[1], &vtable,
                                                           this, nullptr, nullptr);
  // The objects are in place before the name shows them to the desktop.
  name_owner_ =
      g_bus_own_name_on_connection(bus, std::string(kBusName).c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                   nullptr, nullptr, nullptr, nullptr);
}

// The name goes first, so the desktop stops finding the player before its objects are removed.
MprisService::~MprisService() {
  g_bus_unown_name(name_owner_);
  for (const guint registration : {root_registration_, player_registration_}) {
    if (registration != 0) {
      g_dbus_connection_unregister_object(bus_.get(), registration);
    }
  }
}

// An unchanged value returns early, so the desktop is signalled only on a real change.
void MprisService::SetPlaying(bool playing) {
  if (playing == playing_) {
    return;
  }
  playing_ = playing;
  // Stopping clears the song, so Metadata falls back to the station name.
  if (!playing) {
    song_.clear();
  }
  EmitPlayerChanged("PlaybackStatus");
}

// An equal title emits nothing. An empty title brings back the station name as the title.
void MprisService::SetSong(const std::string& title) {
  if (title == song_) {
    return;
  }
  song_ = title;
  EmitPlayerChanged("Metadata");
}

// The user data is the instance registered in the constructor. Every call gets an empty success
// reply, and parameters are never read, so Seek, SetPosition and OpenUri only reach the command
// handler by name.
void MprisService::OnMethodCall(GDBusConnection* /*bus*/, const gchar* /*sender*/, const gchar* /*path*/,
                                const gchar* interface, const gchar* method, GVariant* /*parameters*/,
                                GDBusMethodInvocation* invocation, gpointer data) {
  const auto* self = static_cast<MprisService*>(data);
  const std::string_view called(method);
  // The reply goes first: Quit ends the program.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // The command handler receives any Player method. On the root interface only Raise and Quit are
  // acted on.
  if (std::string_view(interface) == kPlayerInterface) {
    self->handlers_.command(called);
  } else if (called == "Raise") {
    self->handlers_.raise();
  } else if (called == "Quit") {
    self->handlers_.quit();
  }
}

// A null from Property becomes an unknown-property D-Bus error naming the property.
GVariant* MprisService::OnGetProperty(GDBusConnection* /*bus*/, const gchar* /*sender*/,
                                      const gchar* /*path*/, const gchar* interface, const gchar* property,
                                      GError** error, gpointer self) {
  GVariant* value = static_cast<MprisService*>(self)->Property(interface, property);
  if (value == nullptr) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
  }
  return value;
}

// Answers both property reads and the values carried in emitted signals. It returns a new
// GVariant, or null when no branch knows the name.
GVariant* MprisService::Property(std::string_view interface, std::string_view property) const {
  for (const FlagProperty& flag : kFlags) {
    if (flag.interface == interface && flag.name == property) {
      return g_variant_new_boolean(flag.value ? TRUE : FALSE);
    }
  }
  // The root interface is settled entirely inside this branch. Everything after it is treated as a
  // Player property.
  if (interface == kRootInterface) {
    if (property == "Identity") {
      return g_variant_new_string(std::string(kForm.caption).c_str());
    }
    if (property == "DesktopEntry") {
      return g_variant_new_string(desktop_entry_.c_str());
    }
    if (property == "SupportedUriSchemes" || property == "SupportedMimeTypes") {
      return NoStrings();
    }
    return nullptr;
  }
  if (property == "PlaybackStatus") {
    return g_variant_new_string(playing_ ? "Playing" : "Stopped");
  }
  if (property == "Metadata") {
    return Metadata();
  }
  // Every rate and the volume read 1.0, and Position always reads 0.
  if (property == "Rate" || property == "MinimumRate" || property == "MaximumRate" || property == "Volume") {
    return g_variant_new_double(1.0);
  }
  if (property == "Position") {
    return g_variant_new_int64(0);
  }
  return nullptr;
}

// The song while the station names one, else the station; the station's
// logo where the program's icon is installed.
GVariant* MprisService::Metadata() const {
  // For example, while stopped and with no art URL, this gives the track id, the title "Radio
  // Kelvo" and the artist list ["Radio Kelvo"]. The artist is always the station.
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "mpris:trackid", g_variant_new_object_path(kTrackId));
  // Binding the const reference to the temporary string keeps that string alive until the function
  // returns.
  const std::string& title = song_.empty() ? std::string(kStationName) : song_;
  g_variant_builder_add(&builder, "{sv}", "xesam:title", g_variant_new_string(title.c_str()));
  const char* const artists[] = {kStationName};
  g_variant_builder_add(&builder, "{sv}", "xesam:artist", g_variant_new_strv(artists, 1));
  // artUrl is left out entirely when the URL is empty, rather than sent as an empty string.
  if (!art_url_.empty()) {
    g_variant_builder_add(&builder, "{sv}", "mpris:artUrl", g_variant_new_string(art_url_.c_str()));
  }
  return g_variant_builder_end(&builder);
}

// The changed values travel inside the signal itself, so listeners need not read them back.
void MprisService::EmitPlayerChanged(const char* property) {
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE_VARDICT);
  // Property is asked with the Player interface, so only Player property names may be passed here.
  g_variant_builder_add(&changed, "{sv}", property, Property(kPlayerInterface, property));
  // The title goes with a stop too: a stop forgets the song.
  if (std::string_view(property) == "PlaybackStatus") {
    g_variant_builder_add(&changed, "{sv}", "Metadata", Metadata());
  }
  // A null destination broadcasts the signal to every listener on the bus. The builder is passed
  // by pointer for the a{sv} argument and is ended by g_variant_new.
  g_dbus_connection_emit_signal(bus_.get(), nullptr, kObjectPath, "org.freedesktop.DBus.Properties",
                                "PropertiesChanged",
                                g_variant_new("(sa{sv}as)", kPlayerInterface, &changed, nullptr), nullptr);
}

}  // namespace kelvo
