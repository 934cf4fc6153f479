#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/glib_ptr.h"

namespace kelvo {

// The player as the desktop's media controls see it (MPRIS 2 on the session
// bus): media keys, headset buttons and the panels' players reach the play
// and stop buttons through it, and it shows whether the listener wants sound
// and the song on air. Lives on the default main context (GTK's).
class MprisService {
 public:
  static constexpr std::string_view kBusName = "org.mpris.MediaPlayer2.KelvoPlayer";

  struct Handlers {
    // A command of the Player interface by its method name (Play, Pause,
    // PlayPause, Stop, and those that do nothing here).
    std::function<void(std::string_view method)> command;
    std::function<void()> raise;
    std::function<void()> quit;
  };

  // Exports the player on `bus` and asks for kBusName, giving up silently
  // when another program holds it. `art_url` may be empty.
  MprisService(GDBusConnection* bus, std::string desktop_entry, std::string art_url, Handlers handlers);
  ~MprisService();
  MprisService(const MprisService&) = delete;
  MprisService& operator=(const MprisService&) = delete;

  // Whether the listener wants sound; a stop forgets the song.
  void SetPlaying(bool playing);
  // The song on air, cleaned to show; empty when the station names none.
  void SetSong(const std::string& title);

 private:
  static void OnMethodCall(GDBusConnection* bus, const gchar* sender, const gchar* path,
                           const gchar* interface, const gchar* method, GVariant* parameters,
                           GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* OnGetProperty(GDBusConnection* bus, const gchar* sender, const gchar* path,
                                 const gchar* interface, const gchar* property, GError** error,
                                 gpointer self);
  GVariant* Property(std::string_view interface, std::string_view property) const;
  GVariant* Metadata() const;
  void EmitPlayerChanged(const char* property);

  GObjectPtr<GDBusConnection> bus_;
  std::string desktop_entry_;
  std::string art_url_;
  Handlers handlers_;
  bool playing_ = false;
  std::string song_;
  guint root_registration_ = 0;
  guint player_registration_ = 0;
  guint name_owner_ = 0;
};

}  // namespace kelvo
