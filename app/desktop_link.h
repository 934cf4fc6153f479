#pragma once

#include <gtkmm/application.h>
#include <gtkmm/window.h>

#include <optional>
#include <string>

#include "app/mpris_service.h"

namespace kelvo {

// What the desktop around the window sees of the player: its media
// controls (MPRIS), and an inhibitor of suspend while the listener wants
// sound. Without a session bus there is neither, silently.
class DesktopLink {
 public:
  DesktopLink(Glib::RefPtr<Gtk::Application> application, Gtk::Window& window,
              MprisService::Handlers handlers);

  // Call on every change of the listener's wish, and with false before the
  // application quits: the inhibitor must be gone while it still runs.
  void ShowWish(bool listener_wants_sound);
  void ShowSong(const std::string& title);

 private:
  Glib::RefPtr<Gtk::Application> application_;
  Gtk::Window& window_;
  guint inhibit_cookie_ = 0;
  std::optional<MprisService> mpris_;
};

}  // namespace kelvo
