/*
 * Prepares and runs one Startkit script and reads its answer. run_script checks that the script
 * exists and builds the command with script_command. It copies the services' script environment
 * and lays the STARTKIT_* variables over it through apply_startkit_env. It then runs the command
 * through run_command_with_cancel, which spawns and polls it and stops it on cancel or timeout.
 * The decoded standard output yields the answer line, which is parsed and partly redacted;
 * report_from_script turns that answer into an item report.
 */
#include "startkit/script_runner.hpp"

#include "startkit/redact.hpp"
#include "support/unicode.hpp"

#include <system_error>
#include <utility>


namespace korvane_desktop::startkit {

namespace fs = std::filesystem;
namespace process = common::process;
namespace runtime = common::runtime;
using common::Error;
using common::Result;

// With dependency id "x", the result is the managed dependencies directory under work_dir followed
// by "x".
Result<fs::path> managed_item_dependency_dir(const StartkitItem& item, const fs::path& work_dir) {
  if (!item.plugin_dependency) return Error("managed item '" + item.id + "' has no dependency id");
  return startkit_managed_dependencies_dir(work_dir) / *item.plugin_dependency;
}

namespace {

// Creates a work directory for a script. A directory that exists but is not
// safely ours fails; any other failure to create it is left for the script
// to meet.
Result<void> prepare_dir(const fs::path& work_dir, const fs::path& dir) {
  // When ensure_private_dir succeeds, nothing else is checked; otherwise the result is whatever
  // check_private_dir returns for the existing path.
  if (ensure_private_dir(work_dir, dir)) return common::ok();
  return check_private_dir(work_dir, dir);
}

}  // namespace

Result<void> apply_startkit_env(process::EnvMap& env, const Manifest& manifest, const StartkitPaths& paths,
                                const StartkitItem& item, const StartkitChoices& choices) {
  // Every step that can fail comes before the first variable is set, so a failed call leaves env
  // as it was.
  KORVANE_TRY(const fs::path work_dir, paths.work_dir);
  KORVANE_TRY(const fs::path cache, paths.cache());
  KORVANE_TRY_VOID(prepare_dir(work_dir, cache));

  const SourceConfig* source = chosen_source(manifest, choices.source);
  if (source == nullptr) return Error("startkit source '" + choices.source + "' not found");

  std::optional<fs::path> plugin_dir;
  if (item.plugin_dependency) {
    KORVANE_TRY(fs::path dir, managed_item_dependency_dir(item, work_dir));
    KORVANE_TRY_VOID(prepare_dir(work_dir, dir / "bin"));
    plugin_dir = std::move(dir);
  }

  // item_managed needs three things: the item marked managed, a dependency id, and the user's
  // choice of a managed toolchain. For example, a managed item with an id but managed_toolchain()
  // false gives false here.
  const bool item_managed = item.managed && item.plugin_dependency.has_value() && choices.managed_toolchain();
  // An unmanaged item can install whenever it has an install table. A managed one can install only
  // when item_managed holds, so the example above gets "false" even with an install table.
  const bool can_install = item.install.has_value() && (!item.managed || item_managed);
  const auto flag = [](bool b) { return std::string(b ? "true" : "false"); };

  env["STARTKIT_HOME"] = work_dir.string();
  env["STARTKIT_ROOT"] = paths.root.string();
  env["STARTKIT_CACHE_DIR"] = cache.string();
  env["STARTKIT_SOURCE"] = choices.source;
  env["STARTKIT_ITEM_MANAGED"] = flag(item_managed);
  env["STARTKIT_NPM_REGISTRY"] = source->npm_registry;
  env["STARTKIT_NODE_INDEX_URL"] = source->node_index;
  env["STARTKIT_NODE_DIST_BASE"] = source->node_dist;
  env["STARTKIT_CAN_INSTALL"] = flag(can_install);
  env["STARTKIT_ITEM_ID"] = item.id;
  // Optional fields are written only when present; otherwise any value the script environment
  // already had for that variable stays.
  if (item.min_version) env["STARTKIT_MIN_VERSION"] = *item.min_version;
  if (item.program) env["STARTKIT_PROGRAM"] = *item.program;
  if (item.version_arg) env["STARTKIT_VERSION_ARG"] = *item.version_arg;
  if (item.npm_package) env["STARTKIT_NPM_PACKAGE"] = *item.npm_package;
  if (plugin_dir) {
    env["STARTKIT_PLUGIN_DIR"] = plugin_dir->string();
    env["STARTKIT_PLUGIN_BIN_DIR"] = (*plugin_dir / "bin").string();
  }
  return common::ok();
}

process::Command script_command(std::string_view platform_name, const fs::path& script,
                                const std::vector<std::string>& args) {
  // Only the exact text "windows" selects PowerShell. Any other platform name runs the script with
  // sh, the script path first and the args after it.
  if (platform_name == "windows") {
    process::Command cmd("powershell.exe");
    cmd.args({"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", script.string()});
    cmd.args(args);
    return cmd;
  }
  process::Command cmd("sh");
  cmd.arg(script.string());
  cmd.args(args);
  return cmd;
}

runtime::Task<Result<process::Output>> run_command_with_cancel(process::Command command,
                                                               std::chrono::milliseconds time_limit,
                                                               runtime::CancelToken cancel) {
  // A spawn failure returns at once, before any polling.
  KORVANE_CO_TRY(process::Child spawned, process::spawn(command).context("spawning startkit script"));

  process::RunOptions options;
  options.time_limit = time_limit;
  options.on_timeout = process::StopAction::Kill;  // the whole process group
  options.drain_after_exit = kDrainAfterExit;
  options.poll_interval = kScriptPollInterval;
  // The answer is the script's last JSON line: of a script that prints much,
  // the last part of each stream is kept.
  options.on_full = process::OnFull::KeepLast;
  options.cancel = std::move(cancel);
  auto ran = co_await process::run_spawned_async(std::move(spawned), command.program(), std::move(options));
  if (!ran) co_return std::move(ran).error().context("polling startkit script");
  // Cancel is checked before the timeout, so a run that hit both reports "cancelled". In either
  // case the output read so far is dropped.
  if (ran->cancelled) co_return Error(std::string(kScriptCancelled));
  if (ran->timed_out) co_return Error("startkit script timed out");
  co_return std::move(ran);
}

runtime::Task<Result<ScriptOutput>> run_script(const ItemScope& scope, const StartkitItem& item,
                                               std::string_view platform_name, std::string script_rel,
                                               std::vector<std::string> args) {
  const Manifest& manifest = scope.manifest;
  const fs::path script = scope.context.paths.root / script_rel;
  std::error_code ec;
  // symlink_status lets a dangling symlink count as present. A status that cannot be read counts
  // as missing.
  if (!fs::exists(fs::symlink_status(script, ec))) co_return Error("script not found: " + script.string());

  process::Command command = script_command(platform_name, script, args);
  // A copy of the shared script environment, so the STARTKIT_* variables land only in this
  // command's copy.
  process::EnvMap env = scope.context.services->script_env();
  KORVANE_CO_TRY_VOID(apply_startkit_env(env, manifest, scope.context.paths, item, scope.choices));
  command.env(std::move(env)).stdin_to(process::Stdio::Inherit);

  auto ran = co_await run_command_with_cancel(std::move(command),
                                              std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  manifest.runner.script_time_limit()),
                                              scope.cancel);
  if (!ran) co_return std::move(ran).error().context("running startkit script");

  // Invalid bytes do not fail the run: both streams are decoded lossily before the answer is
  // looked for.
  const std::string out = common::unicode::decode_lossy(ran->stdout_text);
  const std::string err = common::unicode::decode_lossy(ran->stderr_text);
  const auto& words = manifest.runner.log_redact_keys;
  // The exit status is not looked at. A script that prints an answer line is judged by that line
  // alone, and standard error matters only when no line qualifies.
  if (auto line = answer_line(out)) {
    KORVANE_CO_TRY(ScriptOutput answer,
                   parse_script_output(*line).context("parsing script JSON: " + redact(*line, words)));
    // The answer's texts go into reports and events as they are: mask them
    // like the script's error output. The path, the actions, the manual
    // command and the address are what the user acts on and stay as written.
    for (std::optional<std::string>* text : {&answer.version, &answer.latest_version, &answer.message}) {
      if (*text) **text = redact(**text, words);
    }
    co_return std::move(answer);
  }
  // Blank standard error gives the short text; otherwise the redacted standard error is appended.
  if (common::unicode::is_blank(err)) co_return Error("script did not emit JSON");
  co_return Error("script did not emit JSON: " + redact(err, words));
}

// An unknown status name, "pending" or "running" becomes Error, but the other fields are still
// copied. For example, status "running" with message "m" yields an Error report carrying "m".
StartkitItemReport report_from_script(const StartkitItem& item, ScriptOutput output) {
  StartkitItemReport report = base_report(item);
  auto status = parse_status(output.status);
  if (!status || *status == StartkitItemStatus::Pending || *status == StartkitItemStatus::Running) {
    status = StartkitItemStatus::Error;
  }
  report.status = *status;
  report.version = std::move(output.version);
  report.latest_version = std::move(output.latest_version);
  report.path = std::move(output.path);
  report.message = std::move(output.message);
  report.actions = std::move(output.actions);
  report.manual_command = std::move(output.manual_command);
  report.manual_url = std::move(output.manual_url);
  return report;
}

}  // namespace korvane_desktop::startkit
