// The window framework's interface: plain C++ only. A backend (GTK 3 +
// WebKitGTK + Ayatana AppIndicator in gtk/) builds the application from a
// Builder and a Context and runs its event loop. Nothing outside this folder
// includes a toolkit header.
#pragma once

#include "framework/app_handle.hpp"
#include "framework/assets.hpp"
#include "framework/dispatcher.hpp"
#include "framework/permissions.hpp"
#include "framework/framework_commands.hpp"
#include "framework/single_instance.hpp"
#include "framework/state.hpp"
#include "support/result.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace korvane_desktop::framework {

// Title-bar styles. Only `Visible` has an effect on Linux; the others and
// `hidden_title` and `traffic_light_position` are macOS window features.
enum class TitleBarStyle { Visible, Transparent, Overlay };

struct WindowConfig {
  std::string label = "main";
  std::string url = "/";
  std::string title;
  int width = 800;
  int height = 600;
  // The smallest size the window can be made (0: no bound); the page's
  // layout holds from this size up.
  int min_width = 0;
  int min_height = 0;
  bool visible = true;
  bool focus = true;
  bool resizable = true;
  bool decorations = true;
  // macOS only.
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  bool hidden_title = false;
  std::optional<std::pair<double, double>> traffic_light_position;
};

// The read-only description of the application.
struct Context {
  AppIdentity identity;
  std::string description;
  WindowConfig window;
  assets::Table assets;
  std::string_view window_icon_rgba;  // 32 x 32 RGBA, 4,096 bytes
  std::string_view ipc_script;        // the page-side script
  // The framework and plugin commands the window may call (the capability
  // file, read at start-up); none without it.
  Permissions permissions;
  // Where the web view keeps its website data (storage, HSTS, ...) and its
  // cache: folders of the program's own. Empty: kept in memory only, never
  // in the toolkit's defaults, which follow HOME (and an empty HOME puts
  // them below the working directory). What earlier builds left in
  // WebKit's default folder is carried over into web_data_dir once, while
  // it holds no file (web_data.hpp).
  std::filesystem::path web_data_dir;
  std::filesystem::path web_cache_dir;
  // The program's own folder for what lasts only while it runs (the
  // single-instance socket, the tray icon's file) where the user's runtime
  // folder cannot hold it: a folder in the user's data folder, which the
  // framework makes 0700 and uses only while it and the data folder are the
  // user's alone. Empty: none.
  std::filesystem::path run_dir;
};

struct Hooks {
  // At readiness, after window `main` exists; an error is fatal.
  std::function<common::Result<void>(AppHandle&)> setup;
  // A window was asked to close; true prevents the close.
  std::function<bool(AppHandle&, std::string_view label)> close_requested;
  // The final exit event, on the UI thread, after the single-instance socket
  // file has been removed.
  std::function<void(AppHandle&)> exit;
  // A second launch handed over its message (called on a runtime worker).
  std::function<void(AppHandle&, const single_instance::Message&)> second_launch;
  // Opens an outside http(s) address with the system's handler: a link the
  // user followed in the page, or a window.open of one (UI thread; must not
  // wait for the browser). Without it such links are only refused.
  std::function<common::Result<void>(std::string_view url)> open_url;
};

struct Builder {
  StateRegistry state;
  Hooks hooks;
  // The IPC command handler: registers the program's commands.
  std::function<void(Dispatcher&)> commands;
  bool single_instance = true;
};

class Application {
 public:
  virtual ~Application() = default;
  // Runs the event loop on the calling (main) thread; never returns: the
  // process ends with the status requested through AppHandle::exit.
  [[noreturn]] virtual void run() = 0;
};

// Starts the windowing runtime and runs the single-instance check. Answers
// null when a running instance took over (the caller exits with 0), an error
// when the application cannot be built.
common::Result<std::unique_ptr<Application>> build(Builder builder, Context context);

// Ends the process now with `status` after writing `message` to standard
// error (fatal start-up failures).
[[noreturn]] void fatal(std::string_view message, int status = 101);

}  // namespace korvane_desktop::framework
