/*
 * Defines the shell's IPC command table and the small bodies it calls directly. commands() builds
 * the table once. Main-thread commands answer synchronously; task commands are coroutines that
 * build their own scan context or read the shared state that register_state adds. The install
 * command answers with an error, and the cancel command does nothing, unless StartkitRunState was
 * registered. The scan and install-status commands each create one MachineScan per request and
 * share it among all detections of that request. Errors from the bodies reach the caller through
 * the TRY macros.
 */
#include "shell/commands.hpp"

#include "agent_detection/scan.hpp"
#include "desktop_detection/desktop_apps.hpp"
#include "onboarding/agents.hpp"
#include "onboarding/install_status.hpp"
#include "onboarding/update_check.hpp"
#include "process/command.hpp"
#include "shell/app_event_sink.hpp"
#include "startkit/agent_cli.hpp"
#include "startkit/install_run.hpp"
#include "startkit/manifest.hpp"
#include "startkit/scan.hpp"
#include "startkit/plan.hpp"
#include "startkit/run_state.hpp"
#include "support/record_table.hpp"
#include "tray/tray.hpp"

#include <fmt/format.h>

namespace korvane_desktop {

using framework::CommandContext;
using framework::CommandResult;
using framework::Json;
using common::runtime::Task;

nlohmann::ordered_json to_json(const AppInfo& info) {
  // Static, so the table is built once; keys are written in the order version, os, arch.
  static const common::record::Table table{
      "AppInfo",
      common::record::required("version", &AppInfo::version),
      common::record::required("os", &AppInfo::os),
      common::record::required("arch", &AppInfo::arch)};
  return table.write(info);
}

// The CPU comes from the compiler's predefined macros of this build, whatever the platform
// argument; only os follows `platform`.
AppInfo get_app_info(common::Platform platform) {
#if defined(__x86_64__)
  constexpr std::string_view arch = "x86_64";
#elif defined(__aarch64__)
  constexpr std::string_view arch = "aarch64";
#else
  constexpr std::string_view arch = "unknown";
#endif
  return AppInfo{std::string(kVersion), std::string(common::platform_name(platform)), std::string(arch)};
}

// Always an empty object.
nlohmann::ordered_json get_settings() { return nlohmann::ordered_json::object(); }

// Always JSON null.
nlohmann::ordered_json get_desktop_app_entries() { return nullptr; }

std::string_view url_opener(common::Platform platform) {
  switch (platform) {
    case common::Platform::MacOS: return "open";
    case common::Platform::Windows: return "explorer.exe";
    case common::Platform::Linux: return "xdg-open";
  }
  // Reached only for a platform value that no case above names.
  return "xdg-open";
}

common::Result<void> open_external_url(std::string_view url, common::Platform platform) {
  if (!url.starts_with("http://") && !url.starts_with("https://"))
    return common::Error(fmt::format("refused to open non-http URL: {}", url));
  common::process::Command opener{std::string(url_opener(platform))};
  opener.args({std::string(url)})
      .stdin_to(common::process::Stdio::Inherit)
      .stdout_to(common::process::Stdio::Null)
      .stderr_to(common::process::Stdio::Null)
      // What it opens (a browser it may wait for) is the user's: it does not end with the program.
      .ends_with_program(false);
  auto child = common::process::spawn(opener);
  if (!child) return common::Error(fmt::format("failed to open url: {}", child.error().message()));
  // Reaped in the background when it ends; the reply does not wait for it.
  std::move(*child).abandon();
  return common::ok();
}

namespace {

// The reply of commands that have no result to give.
Json null_json() { return Json(nullptr); }

// The installer's concurrent agent-tool scan, for the install-status command.
onboarding::AgentCliReportsScan startkit_cli_scan(std::shared_ptr<startkit::StartkitServices> services) {
  // Each call of the scan function shares the captured services, and so their one machine scan.
  return [services](const startkit::Manifest& manifest, std::vector<std::string> agent_ids,
                    startkit::StartkitChoices choices) {
    return startkit::scan_agent_cli_reports(manifest, std::move(agent_ids), std::move(choices), services);
  };
}

}  // namespace

// The program's own commands: each one's name, where it runs, its arguments
// and its body.
const std::vector<framework::Command>& commands() {
  using framework::arg;
  using framework::main_thread_command;
  using framework::reads;
  using framework::task_command;
  using startkit::StartkitChoices;
  // The Startkit commands' arguments: `settings` (any JSON value), then `choices`.
  const auto settings_and_choices = reads(arg<Json>("settings"), arg<StartkitChoices>("choices"));
  // A function-local static: built once, on the first call, with initialization that is
  // thread-safe in C++. settings_and_choices is rebuilt on later calls but only read the first
  // time.
  static const std::vector<framework::Command> table = {
      // ---- main thread ----
      main_thread_command("list_agents", [](CommandContext&) -> CommandResult {
        return onboarding::to_json(onboarding::list_agents());
      }),
      main_thread_command("get_app_info", [](CommandContext&) -> CommandResult { return to_json(get_app_info()); }),
      main_thread_command("get_settings", [](CommandContext&) -> CommandResult { return get_settings(); }),
      main_thread_command("get_desktop_app_entries",
                          [](CommandContext&) -> CommandResult { return get_desktop_app_entries(); }),
      main_thread_command("set_ui_locale", reads(arg<std::string>("locale")),
                          [](CommandContext& ctx, std::string locale) -> CommandResult {
        KORVANE_TRY_VOID(tray::set_ui_locale(*ctx.app, locale));
        return null_json();
      }),
      main_thread_command("open_external_url", reads(arg<std::string>("url")),
                          [](CommandContext&, std::string url) -> CommandResult {
        KORVANE_TRY_VOID(open_external_url(url));
        return null_json();
      }),
      main_thread_command("startkit_manifest", [](CommandContext&) -> CommandResult {
        KORVANE_TRY(auto summary, startkit::startkit_manifest());
        return startkit::to_json(summary);
      }),
      main_thread_command("startkit_plan", reads(arg<StartkitChoices>("choices")),
                          [](CommandContext&, StartkitChoices choices) -> CommandResult {
        KORVANE_TRY(auto plan, startkit::startkit_plan(choices));
        return startkit::to_json(plan);
      }),

      // ---- tasks ----
      task_command("startkit_scan", settings_and_choices,
                   [](CommandContext ctx, Json settings, StartkitChoices choices) -> Task<CommandResult> {
        // The sink refers to the app and lives in the coroutine frame, so it outlasts every
        // co_await of the scan.
        AppEventSink sink(*ctx.app);
        // The agent-tool items of this scan share one whole-machine scan.
        startkit::StartkitContext context = startkit::system_context();
        // A fresh MachineScan for each request, so the agent-tool items of one scan never read
        // another request's results.
        context.services = startkit::system_scan_services(common::agent_detection::MachineScan::create());
        // The ordered JSON argument is converted to nlohmann::json, the type the Startkit takes.
        KORVANE_CO_TRY(auto report, co_await startkit::startkit_scan(sink, nlohmann::json(settings), std::move(choices),
                                                                     std::move(context)));
        co_return startkit::to_json(report);
      }),
      task_command("start_startkit_install", settings_and_choices,
                   [](CommandContext ctx, Json settings, StartkitChoices choices) -> Task<CommandResult> {
        auto state = ctx.app->state().try_get<startkit::StartkitRunState>();
        // Without registered run state no install is started, and the request fails.
        if (!state) co_return common::Error("startkit run state is not registered");
        auto sink = std::make_shared<AppEventSink>(*ctx.app);
        KORVANE_CO_TRY_VOID(startkit::start_startkit_install(*state, std::move(sink), nlohmann::json(settings),
                                                             std::move(choices), startkit::system_context()));
        co_return null_json();
      }),
      task_command("cancel_startkit_install", [](CommandContext ctx) -> Task<CommandResult> {
        // Cancelling with no registered state does nothing and still answers null.
        if (auto state = ctx.app->state().try_get<startkit::StartkitRunState>()) startkit::cancel_startkit_install(*state);
        co_return null_json();
      }),
      task_command("check_agent_updates", reads(arg<onboarding::AgentUpdateCheckRequest>("request")),
                   [](CommandContext, onboarding::AgentUpdateCheckRequest request) -> Task<CommandResult> {
        // Default options, so check_agent_updates creates one machine scan for the whole request.
        auto check = onboarding::check_agent_updates(std::move(request));
        KORVANE_CO_TRY(auto reports, co_await std::move(check));
        co_return onboarding::to_json(reports);
      }),
      task_command("scan_agent_install_status", settings_and_choices,
                   [](CommandContext, Json settings, StartkitChoices choices) -> Task<CommandResult> {
        // Every detection of this request runs within one whole-machine scan.
        const auto machine = common::agent_detection::MachineScan::create();
        onboarding::InstallStatusOptions options;
        options.scan_cli_reports = startkit_cli_scan(startkit::system_scan_services(machine));
        // The installed-copy search shares the same machine scan as the tool scan above.
        options.find_installed = [machine](std::string agent_id) {
          return onboarding::configured_or_system_copy(std::move(agent_id), machine);
        };
        KORVANE_CO_TRY(auto reports, co_await onboarding::scan_agent_install_status(
                                         std::move(settings), std::move(choices), std::move(options)));
        co_return onboarding::to_json(reports);
      }),
      task_command("finish_onboarding", [](CommandContext ctx) -> Task<CommandResult> {
        auto state = ctx.app->state().try_get<OnboardingActive>();
        // Passes null when the onboarding state was never registered.
        co_return onboarding::finish_onboarding(state ? &state->value : nullptr);
      }),
      task_command("rescan_agent_entries", [](CommandContext) -> Task<CommandResult> {
        KORVANE_CO_TRY(auto file, co_await common::agent_detection::rescan_agent_entries());
        co_return std::move(file);
      }),
      task_command("rescan_desktop_app_entries", [](CommandContext) -> Task<CommandResult> {
        // Not fallible here: the desktop app scan always yields a file to serialize.
        auto file = co_await desktop_detection::scan_desktop_apps(desktop_detection::SearchContext::from_environment());
        co_return desktop_detection::to_json(file);
      }),
  };
  return table;
}

void register_commands(framework::Dispatcher& dispatcher) {
  // Dispatcher sees the commands in table order.
  for (const framework::Command& command : commands()) dispatcher.add(command);
}

void register_state(framework::StateRegistry& state) {
  // OnboardingActive starts as false, its member's initializer.
  state.manage(std::make_shared<OnboardingActive>());
  state.manage(std::make_shared<startkit::StartkitRunState>());
}

}  // namespace korvane_desktop
