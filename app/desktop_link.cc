#include "app/desktop_link.h"

#include <filesystem>
#include <system_error>
#include <utility>

namespace kelvo {
namespace {

// Said to the session manager, which may show it when asked to suspend.
constexpr const char* kInhibitReason = "Radio Kelvo in riproduzione";

// The program's installed icon, the station's logo, as a file URL; empty
// where it is not installed beside the program (a build tree).
std::string InstalledIconUrl(const std::string& application_id) {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return {};
  }
  const std::filesystem::path icon =
      program.parent_path().parent_path() / "share/icons/hicolor/48x48/apps" / (application_id + ".png");
  if (!std::filesystem::is_regular_file(icon, error)) {
    return {};
  }
  const GCharPtr url(g_filename_to_uri(icon.c_str(), nullptr, nullptr));
  return url ? std::string(url.get()) : std::string();
}

}  // namespace

DesktopLink::DesktopLink(Glib::RefPtr<Gtk::Application> application, Gtk::Window& window,
                         MprisService::Handlers handlers)
    : application_(std::move(application)), window_(window) {
  GDBusConnection* session_bus = g_application_get_dbus_connection(G_APPLICATION(application_->gobj()));
  if (session_bus != nullptr) {
    const std::string id = application_->get_id();
    mpris_.emplace(session_bus, id, InstalledIconUrl(id), std::move(handlers));
  }
}

void DesktopLink::ShowWish(bool listener_wants_sound) {
  if (listener_wants_sound && inhibit_cookie_ == 0) {
    inhibit_cookie_ = application_->inhibit(window_, Gtk::APPLICATION_INHIBIT_SUSPEND, kInhibitReason);
  } else if (!listener_wants_sound && inhibit_cookie_ != 0) {
    application_->uninhibit(inhibit_cookie_);
    inhibit_cookie_ = 0;
  }
  if (mpris_) {
    mpris_->SetPlaying(listener_wants_sound);
  }
}

void DesktopLink::ShowSong(const std::string& title) {
  if (mpris_) {
    mpris_->SetSong(title);
  }
}

}  // namespace kelvo
