#include "shell/hooks.hpp"

#include "tray/tray.hpp"

#include "logging/logging.hpp"
#include "previews/previews.hpp"
#include "process/registry.hpp"

#include <mutex>

namespace korvane_desktop::hooks {

namespace {

constexpr std::string_view kMain = "main";

void default_exit_cleanup() {
  // Children started from now on (a scan moving to its next probe) end at
  // once; those running end with their groups, an npm install once it has
  // put back what it moved (kill_all waits for it, up to its grace).
  const auto registry = common::process::registry::ChildRegistry::global();
  registry->close();
  registry->kill_all();
  common::previews::shutdown_kill_all_ports();
}

std::function<void()>& exit_cleanup() {
  static std::function<void()> cleanup = default_exit_cleanup;
  return cleanup;
}

}  // namespace

void set_exit_cleanup(std::function<void()> cleanup) { exit_cleanup() = std::move(cleanup); }

common::Result<void> setup(framework::AppHandle& app) {
  KORVANE_TRY_VOID(tray::setup(app));
  if (app.has_window(kMain)) {
    app.show_window(kMain);
    app.focus_window(kMain);
  }
  return common::ok();
}

bool on_close_requested(framework::AppHandle& app, std::string_view label) {
  if (app.tray_shown(tray::kTrayId)) {
    app.hide_window(label);
    return true;
  }
  common::logging::info("korvane_desktop", "[Korvane] no tray shows the icon, so closing the window quits");
  tray::quit(app);
  return true;
}

void on_exit(framework::AppHandle& app) {
  // The clean-up may wait for an installer to put back what it moved (up to
  // its grace): the window goes first.
  if (app.has_window(kMain)) app.hide_window(kMain);
  if (exit_cleanup()) exit_cleanup()();
}

void on_second_launch(framework::AppHandle& app, const framework::single_instance::Message&) {
  common::logging::info("korvane_desktop", "[Korvane] \u26A0\uFE0F  Another instance tried to start, focusing existing window");
  app.post([&app] {
    if (!app.has_window(kMain)) return;
    app.unminimize_window(kMain);
    app.show_window(kMain);
    app.focus_window(kMain);
  });
}

}  // namespace korvane_desktop::hooks
