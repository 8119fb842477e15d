// A recording stand-in for the running application: the UI queue runs work
// when the test drains it, and window, tray and exit operations are logged.
#pragma once

#include "framework/ui_queue.hpp"
#include "framework/app_handle.hpp"

#include <string>
#include <vector>

namespace korvane_testing {

class FakeApp : public korvane_desktop::framework::AppHandle {
 public:
  std::vector<std::string> ops;  // "show main", "emit startkit-progress {...}", "exit 0", ...
  bool window_exists = true;
  bool tray_exists = false;
  bool tray_host = true;  // whether the desktop shows the tray icon once it exists
  korvane_desktop::framework::TrayMenu tray_menu;
  korvane_desktop::framework::TrayIconSpec tray_spec;
  std::string fail_tray;  // non-empty: create_tray fails with this text
  korvane_desktop::framework::StateRegistry registry;

  void post(std::function<void()> work) override { queue_.push(std::move(work)); }
  // Runs everything queued so far, in order (the program's own UI queue).
  void drain() { queue_.drain(); }
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    post([this, e = std::string(event), p = payload.dump()] { ops.push_back("emit " + e + " " + p); });
  }
  bool has_window(std::string_view label) override { return window_exists && label == "main"; }
  bool show_window(std::string_view label) override { return op("show", label); }
  bool hide_window(std::string_view label) override { return op("hide", label); }
  bool unminimize_window(std::string_view label) override { return op("unminimize", label); }
  bool focus_window(std::string_view label) override { return op("focus", label); }
  bool start_dragging(std::string_view label) override { return op("drag", label); }
  bool toggle_maximize(std::string_view label) override { return op("maximize", label); }
  common::Result<void> create_tray(korvane_desktop::framework::TrayIconSpec spec) override {
    if (!fail_tray.empty()) return common::Error(fail_tray);
    tray_exists = true;
    tray_menu = spec.menu;
    tray_spec = std::move(spec);
    ops.push_back("tray " + tray_spec.id);
    return common::ok();
  }
  common::Result<bool> set_tray_menu(std::string_view id, const korvane_desktop::framework::TrayMenu& menu) override {
    if (!tray_exists || id != tray_spec.id) return false;
    tray_menu = menu;
    return true;
  }
  bool tray_shown(std::string_view id) override { return tray_exists && tray_host && id == tray_spec.id; }
  void exit(int code) override { ops.push_back("exit " + std::to_string(code)); }
  const korvane_desktop::framework::StateRegistry& state() const override { return registry; }

 private:
  bool op(const char* name, std::string_view label) {
    if (!has_window(label)) return false;
    ops.push_back(std::string(name) + " " + std::string(label));
    return true;
  }
  korvane_desktop::framework::UiQueue queue_;
};

}  // namespace korvane_testing
