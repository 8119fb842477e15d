// The process entry of Korvane Desktop.
#include "framework/application.hpp"
#include "shell/commands.hpp"
#include "shell/hooks.hpp"

#include <fmt/format.h>
#include "config/config.hpp"
#include "logging/logging.hpp"

#include <cstring>
#include <filesystem>
#include <pthread.h>

namespace korvane_embedded {
std::string_view ui_asset_pack();
std::string_view window_icon_rgba();
std::string_view ipc_script();
}  // namespace korvane_embedded

namespace korvane_desktop {

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// The web view's website data and cache go below the data directory, in
// folders of the program's own. Where the data directory cannot be had as
// ours (in the shared /tmp that stands in for a missing home, one another
// user made), the web view keeps them in memory.
void place_web_data(framework::Context& ctx) {
  const std::filesystem::path data = common::config::data_dir();
  if (auto made = common::config::create_data_dir(); !made) {
    common::logging::warn("korvane_desktop", "[Korvane] web view data kept in memory: cannot use {}: {}",
                          common::logging::quoted(data.string()), made.error().message());
    return;
  }
  ctx.web_data_dir = data / "webview" / "data";
  ctx.web_cache_dir = data / "webview" / "cache";
}

// What lasts only while the program runs (the single-instance socket, the
// tray icon's file) goes to the user's runtime folder; where there is none
// of the user's alone, to a folder of the program's own in the data
// directory, which the framework makes private and checks before use.
void place_run_dir(framework::Context& ctx) { ctx.run_dir = common::config::data_dir() / "run"; }

common::Result<framework::Context> construct_context() {
  framework::Context ctx;
  ctx.identity = framework::AppIdentity{"Korvane", std::string(kVersion), "dev.korvane.desktop"};
  ctx.description = "Korvane Desktop \u2014 Tray-first AI coding orchestrator";
  ctx.window.label = "main";
  ctx.window.url = "/";
  ctx.window.title = "Korvane";
  ctx.window.width = 1024;
  ctx.window.height = 720;
  // Below this the wizard's footer button is cut off and the page scrolls sideways.
  ctx.window.min_width = 640;
  ctx.window.min_height = 480;
  ctx.window.title_bar_style = framework::TitleBarStyle::Overlay;
  ctx.window.hidden_title = true;
  ctx.window.traffic_light_position = std::pair{14.0, 24.0};
  auto table = framework::assets::parse_pack(korvane_embedded::ui_asset_pack());
  if (!table) return std::move(table).error().context("reading the embedded front end");
  ctx.assets = std::move(*table);
  ctx.window_icon_rgba = korvane_embedded::window_icon_rgba();
  if (ctx.window_icon_rgba.size() != 32 * 32 * 4) return common::Error("the window icon is not 32 x 32 RGBA");
  ctx.ipc_script = korvane_embedded::ipc_script();
  auto permissions = framework::builtin_permissions();
  if (!permissions) return std::move(permissions).error();
  ctx.permissions = std::move(*permissions);
  place_web_data(ctx);
  place_run_dir(ctx);
  return ctx;
}

// Runs construct_context on a thread with an 8 MiB stack and waits for it.
framework::Context construct_context_on_big_stack() {
  struct Job {
    std::optional<common::Result<framework::Context>> result;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      +[](void* p) -> void* {
        static_cast<Job*>(p)->result.emplace(construct_context());
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) framework::fatal(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result)
    framework::fatal(fmt::format("failed to construct the application context: {}",
                                 job.result ? job.result->error().full() : "no result"));
  return std::move(**job.result);
}

}  // namespace

int main() {
  common::logging::init();

  framework::Builder builder;
  // A second launch hands over to this instance through the callback.
  builder.single_instance = true;
  builder.hooks.second_launch = &hooks::on_second_launch;
  register_state(builder.state);
  builder.commands = [](framework::Dispatcher& d) { register_commands(d); };
  builder.hooks.setup = &hooks::setup;
  builder.hooks.close_requested = &hooks::on_close_requested;
  builder.hooks.exit = &hooks::on_exit;
  // Outside links the user follows in the page go to the system opener.
  builder.hooks.open_url = [](std::string_view url) { return open_external_url(url); };

  framework::Context context = construct_context_on_big_stack();

  auto app = framework::build(std::move(builder), std::move(context));
  if (!app) framework::fatal(fmt::format("error while building Korvane: {}", app.error().full()));
  if (!*app) return 0;  // a running instance took over
  (*app)->run();
  return 0;
}

}  // namespace korvane_desktop

int main() { return korvane_desktop::main(); }
