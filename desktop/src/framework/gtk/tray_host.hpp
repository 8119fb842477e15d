// Whether anything on the desktop shows the tray icon. The indicator shows it
// through a StatusNotifier watcher on the session bus when one is there, and a
// host of the watcher draws it; with no watcher the indicator falls back to an
// icon that docks in an X system tray, when the display has one. A desktop
// may have neither (stock GNOME): then the icon is nowhere. Either can start
// or end while the program runs.
#pragma once

#include <gio/gio.h>
#include <libayatana-appindicator/app-indicator.h>

#include <optional>

namespace korvane_desktop::framework {

class TrayHost {
 public:
  // Follows `indicator`, which must outlive this object.
  explicit TrayHost(AppIndicator* indicator);
  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  // Whether the icon is shown now. UI thread.
  bool shows_icon() const;

 private:
  static void on_connection_changed(AppIndicator*, gboolean connected, gpointer self);
  static void on_watcher_signal(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                                const gchar* signal, GVariant* parameters, gpointer self);
  static void on_host_answer(GObject* bus, GAsyncResult* result, gpointer self);

  // Asks the watcher whether a host is registered with it.
  void ask_host();
  // Whether the watcher holds the icon and a host draws it.
  bool watcher_shows() const { return registered_ && host_.value_or(false); }
  void log_change(bool before) const;

  AppIndicator* indicator_;
  gulong handler_ = 0;
  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
  GCancellable* cancel_ = nullptr;
  // The icon is registered with a watcher (the indicator's connection).
  bool registered_ = false;
  // The watcher's answer whether a host is registered; none while it is asked.
  std::optional<bool> host_;
};

}  // namespace korvane_desktop::framework
