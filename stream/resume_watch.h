#pragma once

#include <gio/gio.h>

#include <functional>

#include "base/glib_ptr.h"
#include "base/one_shot_timer.h"

namespace kelvo {

// Tells when the way to the stream's server may have changed under an open
// connection, which may then be dead without knowing it: the system woke
// from sleep (logind's PrepareForSleep on the system bus), or the network
// came back or changed (GNetworkMonitor). A burst of changes is told once,
// and GLib's own second look at the network after a change is not told again.
// Without a system bus it watches the network alone, silently. Lives on the
// default main context (GTK's).
class ResumeWatch {
 public:
  // How long a burst of network changes is gathered before it is told.
  static constexpr guint kSettleMilliseconds = 200;
  // How long after a change is told further network changes are let pass:
  // GLib's network monitor reads the routes again about a second after any
  // change and reports the network changed once more, though nothing did;
  // opening the stream again then would cut the sound that just came back.
  static constexpr gint64 kQuietMicroseconds = gint64{3} * G_USEC_PER_SEC;

  explicit ResumeWatch(std::function<void()> on_change);
  ~ResumeWatch();
  ResumeWatch(const ResumeWatch&) = delete;
  ResumeWatch& operator=(const ResumeWatch&) = delete;

 private:
  static void OnSystemBus(GObject* source, GAsyncResult* result, gpointer self);
  static void OnPrepareForSleep(GDBusConnection* bus, const gchar* sender, const gchar* path,
                                const gchar* interface, const gchar* signal, GVariant* parameters,
                                gpointer self);
  static void OnNetworkChanged(GNetworkMonitor* monitor, gboolean available, gpointer self);
  void Tell();

  std::function<void()> on_change_;
  GObjectPtr<GCancellable> cancellable_;
  GObjectPtr<GDBusConnection> system_bus_;
  guint sleep_subscription_ = 0;
  GObjectPtr<GNetworkMonitor> network_monitor_;
  gulong network_handler_ = 0;
  OneShotTimer settling_;
  gint64 last_told_ = 0;  // monotonic; 0: never
};

}  // namespace kelvo
