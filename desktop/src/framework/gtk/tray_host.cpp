#include "framework/gtk/tray_host.hpp"

#include <fmt/format.h>
#include "logging/logging.hpp"

#include <string>

// Xlib's macros (None, Bool, Status, ...) stay below every other header.
#include <gdk/gdkx.h>

namespace korvane_desktop::framework {

namespace {

constexpr const char* kLog = "korvane_desktop::framework";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";

// Whether the display has an X system tray: a client owns the tray manager
// selection of the screen the indicator's fallback icon docks on. Asked when
// needed, so a tray started or ended meanwhile counts at once.
bool x_system_tray() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  GdkScreen* screen = gdk_display_get_default_screen(display);
  const std::string selection = fmt::format("_NET_SYSTEM_TRAY_S{}", gdk_x11_screen_get_screen_number(screen));
  const Atom atom = gdk_x11_get_xatom_by_name_for_display(display, selection.c_str());
  return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display), atom) != None;
}

}  // namespace

TrayHost::TrayHost(AppIndicator* indicator) : indicator_(indicator), cancel_(g_cancellable_new()) {
  handler_ = g_signal_connect(indicator_, "connection-changed", G_CALLBACK(&TrayHost::on_connection_changed), this);
  // The same shared connection the indicator registers over. Without a
  // session bus there is no watcher, and only an X system tray can show the
  // icon.
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus_) {
    subscription_ = g_dbus_connection_signal_subscribe(bus_, kWatcherName, kWatcherInterface, nullptr, kWatcherPath,
                                                       nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                       &TrayHost::on_watcher_signal, this, nullptr);
  }
}

TrayHost::~TrayHost() {
  g_cancellable_cancel(cancel_);
  g_object_unref(cancel_);
  if (handler_) g_signal_handler_disconnect(indicator_, handler_);
  if (bus_) {
    if (subscription_) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_object_unref(bus_);
  }
}

bool TrayHost::shows_icon() const {
  // Registered with a watcher, the indicator has taken its fallback icon
  // down: only the watcher's host can show it.
  if (registered_) return watcher_shows();
  return x_system_tray();
}

void TrayHost::on_connection_changed(AppIndicator*, gboolean connected, gpointer self) {
  auto* host = static_cast<TrayHost*>(self);
  const bool before = host->watcher_shows();
  host->registered_ = connected != FALSE;
  host->host_.reset();
  if (host->registered_) host->ask_host();
  host->log_change(before);
}

void TrayHost::on_watcher_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                                 GVariant*, gpointer self) {
  auto* host = static_cast<TrayHost*>(self);
  if (!host->registered_) return;
  const std::string_view name(signal ? signal : "");
  if (name == "StatusNotifierHostRegistered") {
    const bool before = host->watcher_shows();
    host->host_ = true;
    host->log_change(before);
  } else if (name == "StatusNotifierHostUnregistered") {
    host->ask_host();  // another host may still be there
  }
}

void TrayHost::ask_host() {
  if (!bus_) return;
  // A newer question replaces one still unanswered.
  g_cancellable_cancel(cancel_);
  g_object_unref(cancel_);
  cancel_ = g_cancellable_new();
  g_dbus_connection_call(bus_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kWatcherInterface, "IsStatusNotifierHostRegistered"),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, cancel_,
                         &TrayHost::on_host_answer, this);
}

void TrayHost::on_host_answer(GObject* bus, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    g_error_free(error);  // replaced or ended: `self` may be gone
    return;
  }
  auto* host = static_cast<TrayHost*>(self);
  const bool before = host->watcher_shows();
  // A watcher that took the icon but does not say whether a host draws it
  // is taken at its word that it shows it.
  bool registered = true;
  if (answer) {
    GVariant* value = nullptr;
    g_variant_get(answer, "(v)", &value);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) registered = g_variant_get_boolean(value) != FALSE;
    g_variant_unref(value);
    g_variant_unref(answer);
  } else {
    common::logging::debug(kLog, "[Korvane] the StatusNotifier watcher did not say whether a host is there: {}",
                           error ? error->message : "no answer");
  }
  if (error) g_error_free(error);
  host->host_ = registered;
  host->log_change(before);
}

void TrayHost::log_change(bool before) const {
  const bool now = watcher_shows();
  if (now == before) return;
  if (now)
    common::logging::info(kLog, "[Korvane] the tray icon is shown through the StatusNotifier watcher");
  else
    common::logging::info(kLog, "[Korvane] the tray icon is no longer shown through a StatusNotifier watcher");
}

}  // namespace korvane_desktop::framework
