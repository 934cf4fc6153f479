#include "stream/resume_watch.h"

#include <chrono>
#include <utility>

namespace kelvo {

ResumeWatch::ResumeWatch(std::function<void()> on_change)
    : on_change_(std::move(on_change)), cancellable_(g_cancellable_new()) {
  // Asked for asynchronously: a slow or missing system bus never holds up
  // the window.
  g_bus_get(G_BUS_TYPE_SYSTEM, cancellable_.get(), &ResumeWatch::OnSystemBus, this);
  network_monitor_.reset(G_NETWORK_MONITOR(g_object_ref(g_network_monitor_get_default())));
  network_handler_ = g_signal_connect(network_monitor_.get(), "network-changed",
                                      G_CALLBACK(&ResumeWatch::OnNetworkChanged), this);
}

ResumeWatch::~ResumeWatch() {
  g_cancellable_cancel(cancellable_.get());
  if (sleep_subscription_ != 0) {
    g_dbus_connection_signal_unsubscribe(system_bus_.get(), sleep_subscription_);
  }
  g_signal_handler_disconnect(network_monitor_.get(), network_handler_);
}

void ResumeWatch::OnSystemBus(GObject* /*source*/, GAsyncResult* result, gpointer data) {
  GError* raw_error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &raw_error);
  const GErrorPtr error(raw_error);
  if (bus == nullptr) {
    // No system bus here, or the watch is already gone (cancelled): then
    // `data` must not be touched.
    return;
  }
  auto* self = static_cast<ResumeWatch*>(data);
  self->system_bus_.reset(bus);
  self->sleep_subscription_ = g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
      "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &ResumeWatch::OnPrepareForSleep, self,
      nullptr);
}

void ResumeWatch::OnPrepareForSleep(GDBusConnection* /*bus*/, const gchar* /*sender*/, const gchar* /*path*/,
                                    const gchar* /*interface*/, const gchar* /*signal*/, GVariant* parameters,
                                    gpointer self) {
  gboolean going_to_sleep = TRUE;
  if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) {
    g_variant_get(parameters, "(b)", &going_to_sleep);
  }
  if (!going_to_sleep) {
    static_cast<ResumeWatch*>(self)->Tell();
  }
}

void ResumeWatch::OnNetworkChanged(GNetworkMonitor* /*monitor*/, gboolean available, gpointer data) {
  auto* self = static_cast<ResumeWatch*>(data);
  // A network that went away is no way to the server; its return is told.
  const bool quiet = self->last_told_ != 0 && g_get_monotonic_time() - self->last_told_ < kQuietMicroseconds;
  if (!available || self->settling_ || quiet) {
    return;
  }
  self->settling_.Start(std::chrono::milliseconds(kSettleMilliseconds), [self] { self->Tell(); });
}

void ResumeWatch::Tell() {
  settling_.Cancel();
  last_told_ = g_get_monotonic_time();
  if (on_change_) {
    on_change_();
  }
}

}  // namespace kelvo
