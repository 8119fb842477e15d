// The running application as commands and hooks see it: the ordered UI
// queue, events to the page, window and tray operations, exit, and the shared
// state. The window framework implements it; tests use a fake.
#pragma once

#include "framework/state.hpp"
#include "support/result.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane_desktop::framework {

struct TrayMenuItem {
  std::string id;     // empty for a separator
  std::string label;
  bool separator = false;
};
using TrayMenu = std::vector<TrayMenuItem>;

struct TrayIconSpec {
  std::string id;
  std::string_view png;  // the icon, a PNG file's bytes
  std::string tooltip;
  TrayMenu menu;
  // Called on the UI thread with the chosen item's id.
  std::function<void(std::string_view item_id)> on_menu;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // The one ordered queue to the UI thread: `work` runs there after every
  // reply, event and operation queued before it. Safe from any thread.
  virtual void post(std::function<void()> work) = 0;

  // Sends an event to the page of window `main` through the queue. Safe from
  // any thread; events sent from one thread arrive in order.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;

  // Window operations, UI thread only. Each answers false when no window has
  // that label (or the operation could not be done).
  virtual bool has_window(std::string_view label) = 0;
  virtual bool show_window(std::string_view label) = 0;
  virtual bool hide_window(std::string_view label) = 0;
  virtual bool unminimize_window(std::string_view label) = 0;
  virtual bool focus_window(std::string_view label) = 0;
  virtual bool start_dragging(std::string_view label) = 0;
  virtual bool toggle_maximize(std::string_view label) = 0;

  // Tray, UI thread only. `set_tray_menu` answers false when no tray icon has
  // that id; on an error the icon keeps its menu.
  virtual common::Result<void> create_tray(TrayIconSpec spec) = 0;
  virtual common::Result<bool> set_tray_menu(std::string_view tray_id, const TrayMenu& menu) = 0;
  // Whether something on the desktop shows the tray icon `tray_id` now, so
  // that its menu is within the user's reach; false when no icon has that id.
  // It can change while the program runs (a tray started or ended).
  virtual bool tray_shown(std::string_view tray_id) = 0;

  // Orderly exit with `code`: the exit event runs, then the process ends.
  // UI thread only.
  virtual void exit(int code) = 0;

  virtual const StateRegistry& state() const = 0;
};

}  // namespace korvane_desktop::framework
