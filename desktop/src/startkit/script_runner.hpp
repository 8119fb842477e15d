// Running one Startkit script under its contract: the command line, the
// STARTKIT_* environment, a 200 ms poll against the time limit and the
// install run's cancel token, and the JSON answer it prints.
//
//   KORVANE_TRY(ScriptOutput out,
//               co_await run_script(scope, item, "linux", *item.detect->script_for("linux"), item.detect->args));
//   StartkitItemReport report = report_from_script(item, std::move(out));
#pragma once

#include "process/command.hpp"
#include "runtime/cancel_token.hpp"
#include "runtime/task.hpp"
#include "startkit/item_scope.hpp"
#include "startkit/manifest.hpp"
#include "startkit/paths.hpp"
#include "startkit/plan.hpp"
#include "startkit/report.hpp"
#include "startkit/script_output.hpp"
#include "support/result.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvane_desktop::startkit {

// How long the output of a script (or npm run) is still read after the
// process itself has ended: something it started in the background may keep
// a pipe open, and the answer must not wait for that.
inline constexpr std::chrono::milliseconds kDrainAfterExit{1000};
// The poll interval of a running script.
inline constexpr std::chrono::milliseconds kScriptPollInterval{200};

// The managed directory of an item: the managed dependencies directory
// followed by its `plugin_dependency`. Fails with
// "managed item '<id>' has no dependency id".
common::Result<std::filesystem::path> managed_item_dependency_dir(const StartkitItem& item,
                                                                  const std::filesystem::path& work_dir);

// Sets the STARTKIT_* variables on `env` (the environment being prepared for
// a script), creating the cache directory (and the item's plugin bin
// directory) first. Fails with "startkit source '<key>' not found" when
// neither the chosen nor the "global" source exists, when the user has no
// work directory (its text: no home folder), and when one of the work
// directories or the cache folder holding them exists but is not safely
// ours; nothing is set then.
common::Result<void> apply_startkit_env(common::process::EnvMap& env, const Manifest& manifest,
                                        const StartkitPaths& paths, const StartkitItem& item,
                                        const StartkitChoices& choices);

// The command that runs a script: `sh <script> args...`, or for exactly
// "windows" `powershell.exe -NoProfile -ExecutionPolicy Bypass -File <script>
// args...`. The program is looked up on the PATH of the command's
// environment.
common::process::Command script_command(std::string_view platform_name, const std::filesystem::path& script,
                                        const std::vector<std::string>& args);

// The text of a script run the cancel token stopped (innermost in the error's chain).
inline constexpr std::string_view kScriptCancelled = "cancelled";

// Runs a prepared command, reading both pipes while it runs. At least every
// 200 ms a requested cancel kills the command's whole process group
// ("cancelled"); the time limit does the same ("startkit script timed out");
// a finished process ends the wait. Output still arriving after the end is
// read for at most kDrainAfterExit.
common::runtime::Task<common::Result<common::process::Output>> run_command_with_cancel(
    common::process::Command command, std::chrono::milliseconds time_limit, common::runtime::CancelToken cancel);

// Runs the script `script_rel` (relative to the scope's root) for an item
// and reads its answer, under the scope's cancel token. The script starts
// from the scope's script environment (the enriched environment of the
// user's login shell) with the STARTKIT_* variables, for the scope's
// choices, laid over it. Failures carry the texts "script not found: <path>",
// "running startkit script" (over "cancelled", "startkit script timed out",
// ...), "parsing script JSON: <line>" and "script did not emit JSON[: <stderr>]",
// where the line and standard error are redacted with the manifest's keys.
// The texts of an answer (version, latest version, message) are redacted the
// same way; its path, actions, manual command and address are not.
common::runtime::Task<common::Result<ScriptOutput>> run_script(const ItemScope& scope, const StartkitItem& item,
                                                               std::string_view platform_name,
                                                               std::string script_rel, std::vector<std::string> args);

// The item's base report with the script's status (exact names; anything
// else, "pending" and "running" included, is "error") and the fields it gave.
StartkitItemReport report_from_script(const StartkitItem& item, ScriptOutput output);

}  // namespace korvane_desktop::startkit
