// Running npm through the user's own Node.js: its output streamed line by
// line to a progress function while it is collected, stopped at a 200 ms
// tick once its cancel token is requested, and the installs the
// installer uses (global, and into a managed directory).
//
//   auto out = co_await auto_install_npm_global_package_with_progress_and_cancel(
//       "@openai/codex", [&](std::string_view line) { ... },   // called on this task
//       cancel);                                               // a runtime::CancelToken
//   if (!out) ...out.error().message()...   // "running npm install -g ...": "install cancelled"
#pragma once

#include "process/command.hpp"
#include "runtime/cancel_token.hpp"
#include "runtime/task.hpp"
#include "support/platform.hpp"
#include "support/result.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::agent::install {

// Called with one text at a time, always on the task that runs the npm run.
using ProgressFn = std::function<void(std::string_view)>;
// Masks secrets in a text npm wrote, before the text leaves the runner: each
// output line handed to the progress function, and npm's standard error
// quoted in a failure. The runner's own words, package names and paths are
// never passed through it. Empty: npm's texts go out as npm wrote them.
using MaskFn = std::function<std::string(std::string_view)>;

inline constexpr std::chrono::milliseconds kTick{200};
// How long npm is given to put things back once it is stopped (by a cancel,
// or at the program's exit) before it is killed: told SIGTERM, npm moves the
// old copy of a package back and deletes its staging folder (seconds on a
// busy machine), but only once the tarball it is fetching has arrived. Killed
// while it is in between, it would leave the package's folder broken and its
// staging folder in the way of every later install: the installs put back
// what npm would have (npm_staging.hpp, put_back_after_kill).
inline constexpr std::chrono::milliseconds kNpmStopGrace{15000};
// The text of an npm run the cancel token stopped (innermost in the error's chain).
inline constexpr std::string_view kInstallCancelled = "install cancelled";
// After npm has ended, how long its pipes may stay open (held by something it
// left behind) before the run stops reading them.
inline constexpr std::chrono::milliseconds kDrainAfterExit{2000};
// Limits on the helper runs around an install (see the .cpp).
inline constexpr std::chrono::seconds kNodeLookupLimit{60};
inline constexpr std::chrono::seconds kPrefixLimit{120};

// What the installs give back on success (decoded, invalid UTF-8 replaced).
struct InstallOutput {
  std::string stdout_text;
  std::string stderr_text;
};

// Where npm's entry script is looked for, in order, for the folder holding
// the node executable. Linux also has Debian's own place last.
std::vector<std::filesystem::path> npm_cli_candidates(const std::filesystem::path& node_dir,
                                                      Platform platform = build_platform());

// The first candidate at which something exists, or "npm-cli.js not found in
// any of: [...] — is npm installed with Node.js?" listing them all.
Result<std::filesystem::path> find_npm_cli(const std::vector<std::filesystem::path>& candidates);

// Finds npm's entry script through `node` and returns, not started, the
// command that runs it with `args` in `cwd` (output piped, input inherited).
runtime::Task<Result<process::Command>> npm_process(std::vector<std::string> args, std::filesystem::path cwd);

// Runs npm to its end, handing each output line to `progress` as
// "stdout: line" or "stderr: line" (the line masked by `mask`). Fails with
// "install cancelled" when `cancel` is requested, once npm has ended: npm's
// whole process group is told SIGTERM at the next tick and killed only when
// it has not ended within kNpmStopGrace (the same when the awaiting task
// stops waiting, and at the program's exit). The output given back is as npm
// wrote it, each stream the lines read from it, every line followed by a
// line feed.
runtime::Task<Result<process::Output>> npm_command_streaming(std::vector<std::string> args,
                                                             std::filesystem::path cwd, ProgressFn progress,
                                                             runtime::CancelToken cancel, MaskFn mask = {});

// `args` followed by "--registry" and the registry URL
// (process::env::npm_registry_url of `registry`).
std::vector<std::string> npm_install_args(std::vector<std::string> args, std::string_view registry = {});

struct PackageSpec {
  std::string name;
  std::optional<std::string> version;  // "" for a spec ending in "@"
};
PackageSpec npm_package_spec(std::string_view spec);
// The name's part after its last "/".
std::string npm_package_bin_name(std::string_view spec);
// The trimmed spec, with "@latest" added when it carries no version.
std::string npm_global_install_target(std::string_view spec);
// Whether dir/node_modules/.bin/<exe> resolves and, for a versioned spec,
// the installed package.json has exactly that "version".
bool npm_package_installed_in_dir(std::string_view spec, const std::filesystem::path& dir, std::string_view exe);

// npm's global prefix: the first absolute folder `npm prefix -g` names; an
// answer naming only relative folders is an error. A failure quotes npm's
// standard error masked by `mask` (when that is blank, the last lines of its
// standard output, at most 10 lines and 2 KiB).
runtime::Task<Result<std::filesystem::path>> npm_global_prefix(std::filesystem::path cwd, MaskFn mask = {});
// npm's global bin folder: that prefix joined with "bin".
runtime::Task<Result<std::filesystem::path>> npm_global_bin_dir(std::filesystem::path cwd, MaskFn mask = {});

// The package file written into a managed directory when it has none.
inline constexpr std::string_view kManagedPackageJson = "{\n  \"name\": \"korvane-managed\",\n  \"private\": true\n}";

// The installs. Every text of npm's that they report, as progress or in
// a failure ("npm install -g <target> failed: <standard error>"; when npm
// wrote nothing there, the last lines of its standard output, at most 10 lines
// and 2 KiB), is masked by `mask`; "Added <dir> to user PATH" and the other texts of their own are not.
// When npm fails because a staging folder of the package, left by an npm
// that was killed, is in its way (npm_staging.hpp), that folder is removed,
// when it is safely the user's own and no npm of the user's is running, and
// npm runs once more; a folder left in place is named after npm's failure.
// Only the run's own package folder counts: `<prefix>/lib/node_modules/<name>`
// of the global prefix (`npm prefix -g`, asked before npm installs), or
// `<dir>/node_modules/<name>`.
// Stopped (a cancel, the program's exit), npm is given `stop_grace` to put
// things back itself; killed after it, the install puts back what npm would
// have (npm_staging.hpp, put_back_after_kill) before the stop returns, and
// logs it.
// `registry` is the registry of a download source the user chose, when the
// install follows one: the environment's registry still comes first (see
// process::env::npm_registry_url); empty, the settings decide.
runtime::Task<Result<InstallOutput>> auto_install_npm_global_package_with_progress_and_cancel(
    std::string spec, ProgressFn progress, runtime::CancelToken cancel, MaskFn mask = {},
    std::string registry = {}, std::chrono::milliseconds stop_grace = kNpmStopGrace);
runtime::Task<Result<InstallOutput>> auto_install_npm_package_in_dir_with_progress_and_cancel(
    std::string spec, std::filesystem::path dir, ProgressFn progress, runtime::CancelToken cancel, MaskFn mask = {},
    std::string registry = {}, std::chrono::milliseconds stop_grace = kNpmStopGrace);

}  // namespace common::agent::install
