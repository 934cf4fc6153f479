#pragma once

#include <gio/gio.h>

#include <functional>

#include "base/glib_ptr.h"

namespace kelvo {

// Tells when the way to the stream's server may have changed under an open
// connection, which may then be dead without knowing it: the system woke
// from sleep (logind's PrepareForSleep on the system bus), or the network
// came back or changed (GNetworkMonitor). A burst of changes is told once.
// Without a system bus it watches the network alone, silently. Lives on the
// default main context (GTK's).
class ResumeWatch {
 public:
  // How long a burst of network changes is gathered before it is told.
  static constexpr guint kSettleMilliseconds = 200;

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
  SourceId settling_;
};

}  // namespace kelvo
