#include "agent/install.hpp"

#include "agent/npm_staging.hpp"

#include "config/config.hpp"
#include "logging/logging.hpp"
#include "process/env.hpp"
#include "process/output_text.hpp"
#include "process/shell_profile.hpp"
#include "runtime/spawn_blocking.hpp"
#include "support/files.hpp"
#include "support/record.hpp"
#include "support/unicode.hpp"

#include <fstream>
#include <memory>
#include <system_error>

namespace common::agent::install {

namespace fs = std::filesystem;
using process::Command;
using process::Stdio;
using process::Stream;

namespace {

constexpr std::string_view kLog = "common::agent::install";

std::string trimmed(std::string_view text) { return std::string(unicode::trim(text)); }

std::string seconds_text(std::chrono::seconds s) { return std::to_string(s.count()) + " s"; }

// A text npm wrote, as it may leave the runner.
std::string masked(const MaskFn& mask, std::string_view text) { return mask ? mask(text) : std::string(text); }

// What a failure quotes of npm's standard output when its standard error is
// blank: the last lines, at most this many of them and this many bytes.
constexpr std::size_t kQuotedOutputLines = 10;
constexpr std::size_t kQuotedOutputBytes = 2048;

// The last `lines` lines of a text (all of it when it has fewer).
std::string_view last_lines(std::string_view text, std::size_t lines) {
  std::size_t start = text.size();
  for (std::size_t seen = 0; start > 0; --start) {
    if (text[start - 1] == '\n' && ++seen == lines) break;
  }
  return text.substr(start);
}

// The end of a text in at most `max_bytes` bytes: from the first line that
// begins inside that end, or, when the last line alone is longer, from the
// first character that does.
std::string_view last_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t start = text.size() - max_bytes;
  if (const auto lf = text.find('\n', start); lf != std::string_view::npos && lf + 1 < text.size()) {
    return text.substr(lf + 1);
  }
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return text.substr(start);
}

// What the message of a failed npm run quotes, masked: npm's standard error,
// trimmed; when that is blank, the last lines of its standard output (some
// npm failures are written there only), trimmed and bounded.
std::string failure_output(const MaskFn& mask, std::string_view out, std::string_view err) {
  const std::string_view error_text = unicode::trim(err);
  if (!error_text.empty()) return masked(mask, error_text);
  const std::string tail = masked(mask, unicode::trim(last_lines(unicode::trim_end(out), kQuotedOutputLines)));
  return trimmed(last_bytes(tail, kQuotedOutputBytes));
}

// The output as the lines it was read as: each ends in a line feed, with no
// carriage return before it.
std::string as_lines(std::string_view bytes) {
  std::string out;
  process::LineSplitter splitter;
  auto add = [&out](std::string_view line) {
    out += line;
    out += '\n';
  };
  splitter.feed(bytes, add);
  splitter.finish(add);
  return out;
}

// Runs a prepared command to its end on a thread of its own, with a limit.
runtime::Task<Result<process::Output>> run_limited(Command cmd, std::chrono::seconds limit) {
  process::RunOptions options;
  options.time_limit = limit;
  options.on_timeout = process::StopAction::Kill;
  auto out = co_await process::run_async(std::move(cmd), options);
  if (out && out->timed_out) co_return Error("did not finish within " + seconds_text(limit));
  co_return out;
}

}  // namespace

std::vector<fs::path> npm_cli_candidates(const fs::path& node_dir, Platform platform) {
  std::vector<fs::path> out{
      node_dir / "node_modules" / "npm" / "bin" / "npm-cli.js",
      node_dir / "../lib/node_modules/npm/bin/npm-cli.js",
      "/opt/homebrew/lib/node_modules/npm/bin/npm-cli.js",
      "/usr/local/lib/node_modules/npm/bin/npm-cli.js",
  };
  if (platform == Platform::Linux) out.emplace_back("/usr/share/nodejs/npm/bin/npm-cli.js");
  return out;
}

Result<fs::path> find_npm_cli(const std::vector<fs::path>& candidates) {
  for (const auto& c : candidates) {
    // Links are followed: a link to nothing is no npm.
    std::error_code ec;
    if (fs::exists(fs::status(c, ec))) return c;
  }
  std::string list = "[";
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i) list += ", ";
    list += logging::quoted(candidates[i].string());
  }
  list += "]";
  return Error("npm-cli.js not found in any of: " + list + " \xE2\x80\x94 is npm installed with Node.js?");
}

runtime::Task<Result<Command>> npm_process(std::vector<std::string> args, fs::path cwd) {
  // `node` is looked up on the child environment's PATH; building that
  // environment may run the login shell, so it happens off the workers too.
  KORVANE_CO_TRY(process::Output lookup, co_await runtime::spawn_blocking([]() -> Result<process::Output> {
    Command node = process::env::command("node");
    node.arg("-p").arg("process.execPath").stdin_to(Stdio::Null);
    process::RunOptions options;
    options.time_limit = kNodeLookupLimit;
    auto out = process::run(node, options);
    if (out && out->timed_out) {
      return Error("node -p process.execPath did not finish within " + seconds_text(kNodeLookupLimit));
    }
    return out;
  }));

  std::string exec_path = trimmed(unicode::decode_lossy(lookup.stdout_text));
  fs::path node_path(exec_path);
  if (exec_path.empty() || node_path == node_path.root_path()) {
    co_return Error("cannot determine node install directory");
  }
  fs::path node_dir = node_path.parent_path();

  KORVANE_CO_TRY(fs::path cli, find_npm_cli(npm_cli_candidates(node_dir)));

  auto build = [&]() {
    Command cmd = process::env::command("node");
    cmd.arg(unicode::decode_lossy(cli.native())).args(args).current_dir(cwd);
    cmd.stdin_to(Stdio::Inherit).stdout_to(Stdio::Pipe).stderr_to(Stdio::Pipe);
    return cmd;
  };
  co_return build();
}

namespace {

// npm run to its end, as npm_command_streaming says; stopped, it is given
// `grace` to end by itself, and `after_kill` runs once it had to be killed.
runtime::Task<Result<process::Output>> npm_streaming(std::vector<std::string> args, fs::path cwd,
                                                     ProgressFn progress, runtime::CancelToken cancel, MaskFn mask,
                                                     std::chrono::milliseconds grace,
                                                     std::function<void()> after_kill) {
  KORVANE_CO_TRY(Command prepared, co_await npm_process(std::move(args), std::move(cwd)));
  // Stopped, npm puts back what it moved: it is given the time for that, by
  // this run and by the exit clean-up alike.
  prepared.stop_gracefully(grace);
  if (after_kill) prepared.after_kill(std::move(after_kill));
  KORVANE_CO_TRY(process::Child started, process::spawn(prepared));

  process::RunOptions options;
  options.drain_after_exit = kDrainAfterExit;
  options.poll_interval = kTick;
  options.cancel = std::move(cancel);
  // npm may print much: each line reaches the progress function cut at the
  // line limit, and the buffers keep the last part of each stream.
  options.on_full = process::OnFull::KeepLast;
  if (progress) {
    options.on_line = [progress = std::move(progress), mask = std::move(mask)](Stream stream, std::string_view line) {
      progress(std::string(process::stream_name(stream)) + ": " + masked(mask, line));
    };
  }
  // The progress function may refer to the caller's frames: it is called
  // only while this task waits, and a task that stops waiting cancels the
  // run.
  KORVANE_CO_TRY(process::Output ran,
                 co_await process::run_spawned_async(std::move(started), prepared.program(), std::move(options)));
  // npm's whole process group has ended (or was killed after its grace, and
  // what it left half done put back), so its own children cannot go on.
  if (ran.cancelled) co_return Error(std::string(kInstallCancelled));
  ran.stdout_text = as_lines(ran.stdout_text);
  ran.stderr_text = as_lines(ran.stderr_text);
  co_return std::move(ran);
}

}  // namespace

runtime::Task<Result<process::Output>> npm_command_streaming(std::vector<std::string> args, fs::path cwd,
                                                             ProgressFn progress, runtime::CancelToken cancel,
                                                             MaskFn mask) {
  auto task = npm_streaming(std::move(args), std::move(cwd), std::move(progress), std::move(cancel), std::move(mask),
                           kNpmStopGrace, std::function<void()>());
  co_return co_await std::move(task);
}

namespace {

// Puts back what npm, killed after its grace while it installed at
// `place`, left half done; logged either way.
std::function<void()> put_back_after(InstallPlace place, std::string name, std::chrono::milliseconds grace) {
  return [place = std::move(place), name = std::move(name), grace] {
    auto done = put_back_after_kill(place);
    if (done) {
      logging::info(kLog, "[agent] npm install {} did not end within {} ms of SIGTERM and was killed: {}", name,
                    grace.count(), *done);
    } else {
      logging::warn(kLog, "[agent] npm install {} did not end within {} ms of SIGTERM and was killed; what it left "
                    "half done was not put back: {}", name, grace.count(), done.error().full());
    }
  };
}

// Where one npm install puts a package: the folder holding the packages and
// the folder of their commands.
struct Layout {
  fs::path node_modules;
  fs::path bin_dir;
};

// An npm install run of the package `name` at `layout` (unknown: nothing is
// put back or removed) to its end. When npm
// fails because the package's staging folder, left by an npm that was
// killed, is in its way, that folder is removed (when it is safely the
// user's own and no npm of the user's runs) and npm runs once more; when it
// is left, `left_in_place` says why.
runtime::Task<Result<process::Output>> npm_install_streaming(std::vector<std::string> args, fs::path cwd,
                                                             std::string name, std::optional<Layout> layout,
                                                             ProgressFn progress,
                                                             runtime::CancelToken cancel, MaskFn mask,
                                                             std::chrono::milliseconds grace,
                                                             std::optional<std::string>& left_in_place) {
  // A spec that names no package (a URL, a folder) has no place to put back.
  std::optional<InstallPlace> place;
  if (layout) place = install_place(layout->node_modules, layout->bin_dir, name);
  std::function<void()> put_back;
  if (place) put_back = put_back_after(*place, name, grace);
  auto task = npm_streaming(args, cwd, progress, cancel, mask, grace, std::move(put_back));
  KORVANE_CO_TRY(process::Output first, co_await std::move(task));
  if (first.status.success() || !place) co_return first;
  const auto leftover = staging_leftover_in(unicode::decode_lossy(first.stderr_text), place->package_dir);
  if (!leftover) co_return first;
  const std::string staging = logging::quoted(leftover->staging_dir.string());
  if (auto removed = remove_staging_leftover(*leftover, running_npm_of_user); !removed) {
    logging::warn(kLog, "[agent] npm's staging folder {} is in the way of installing {}, and was left: {}", staging,
                  name, removed.error().full());
    left_in_place = removed.error().full();
    co_return first;
  }
  logging::info(kLog, "[agent] removed npm's staging folder {}, left by an npm that was stopped, and running npm "
                "install {} again", staging, name);
  if (progress) progress("Removed npm's staging folder " + staging + " left by an earlier install; running npm again");
  if (cancel.requested()) co_return Error(std::string(kInstallCancelled));
  std::function<void()> put_back_again = put_back_after(*install_place(layout->node_modules, layout->bin_dir, name),
                                                       name, grace);
  auto again = npm_streaming(std::move(args), std::move(cwd), progress, std::move(cancel), mask, grace,
                             std::move(put_back_again));
  co_return co_await std::move(again);
}

// What a failed install's message says after npm's own text: why the
// staging folder in npm's way was left, when it was.
std::string left_note(const std::optional<std::string>& left_in_place) {
  return left_in_place ? " (" + *left_in_place + ")" : std::string();
}

}  // namespace

std::vector<std::string> npm_install_args(std::vector<std::string> args, std::string_view registry) {
  for (auto& a : process::env::npm_registry_args(registry)) args.push_back(std::move(a));
  return args;
}

PackageSpec npm_package_spec(std::string_view spec) {
  std::string s = trimmed(spec);
  auto at = s.rfind('@');
  if (at == std::string::npos) return {s, std::nullopt};
  if (!s.empty() && s.front() == '@') {
    if (at == 0 || s.find('/') > at) return {s, std::nullopt};
  }
  return {s.substr(0, at), s.substr(at + 1)};
}

std::string npm_package_bin_name(std::string_view spec) {
  std::string name = npm_package_spec(spec).name;
  auto slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

std::string npm_global_install_target(std::string_view spec) {
  std::string s = trimmed(spec);
  if (npm_package_spec(s).version) return s;
  return s + "@latest";
}

bool npm_package_installed_in_dir(std::string_view spec, const fs::path& dir, std::string_view exe) {
  if (!process::env::resolve_npm_bin_in_dir(dir, exe)) return false;
  PackageSpec parsed = npm_package_spec(spec);
  if (!parsed.version) return true;
  fs::path file = dir / "node_modules";
  std::string_view name = parsed.name;
  while (true) {
    auto slash = name.find('/');
    file /= fs::path(name.substr(0, slash));
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  file /= "package.json";
  files::FileRead read = files::read_file(file);
  if (!read.ok()) {
    if (read.refused()) logging::warn(kLog, "[agent] {} is not usable: {}", logging::quoted(file.string()), read.reason);
    return false;
  }
  auto root = record::parse_json(read.bytes);
  if (!root || !root->is_object()) return false;
  const record::Value* version = root->find("version");
  return version != nullptr && version->kind == record::Value::Kind::String && version->text == *parsed.version;
}

runtime::Task<Result<fs::path>> npm_global_prefix(fs::path cwd, MaskFn mask) {
  std::vector<std::string> prefix_args{"prefix", "-g"};
  KORVANE_CO_TRY(Command prepared, co_await npm_process(std::move(prefix_args), std::move(cwd)));
  auto out = co_await run_limited(std::move(prepared), kPrefixLimit);
  if (!out) co_return std::move(out).error().context("running npm prefix -g");
  if (!out->status.success()) {
    co_return Error("npm prefix -g failed: " + failure_output(mask, unicode::decode_lossy(out->stdout_text),
                                                               unicode::decode_lossy(out->stderr_text)));
  }
  const std::vector<std::string> lines = process::output_text_lines(out->stdout_text);
  if (lines.empty()) co_return Error("npm prefix -g returned no output");
  for (const std::string& line : lines) {
    // A relative folder would be taken from whatever directory reads it
    // (ours, a later shell's): only an absolute one is a folder at all.
    if (fs::path(line).is_absolute()) co_return fs::path(line);
  }
  co_return Error("npm prefix -g named a folder that is not an absolute path: " +
                  logging::quoted(masked(mask, lines.front())));
}

runtime::Task<Result<fs::path>> npm_global_bin_dir(fs::path cwd, MaskFn mask) {
  KORVANE_CO_TRY(fs::path prefix, co_await npm_global_prefix(std::move(cwd), std::move(mask)));
  co_return prefix / "bin";
}

runtime::Task<Result<InstallOutput>> auto_install_npm_global_package_with_progress_and_cancel(
    std::string spec, ProgressFn progress, runtime::CancelToken cancel, MaskFn mask, std::string registry,
    std::chrono::milliseconds stop_grace) {
  fs::path data = config::data_dir();
  KORVANE_CO_TRY_VOID(config::create_data_dir().context("creating " + logging::quoted(data.string())));
  std::string target = npm_global_install_target(spec);
  std::vector<std::string> install_args{"install", "-g", target};
  auto args = npm_install_args(std::move(install_args), registry);
  logging::info(kLog, "[agent] installing global npm CLI: {}", target);

  // The run's own prefix, known before npm runs: only there is anything npm
  // leaves behind put back or removed. Without it npm still runs, with
  // nothing put back, and the failure is reported where the bin folder is
  // looked up after the install.
  auto prefix = co_await npm_global_prefix(data, mask);
  std::optional<Layout> layout;
  if (prefix) layout = Layout{*prefix / "lib" / "node_modules", *prefix / "bin"};
  std::optional<std::string> left_in_place;
  auto task = npm_install_streaming(std::move(args), data, npm_package_spec(target).name, std::move(layout), progress,
                                    std::move(cancel), mask, stop_grace, left_in_place);
  auto run = co_await std::move(task);
  if (!run) co_return std::move(run).error().context("running npm install -g " + target);
  InstallOutput output{unicode::decode_lossy(run->stdout_text), unicode::decode_lossy(run->stderr_text)};
  if (!run->status.success()) {
    co_return Error("npm install -g " + target + " failed: " +
                    failure_output(mask, output.stdout_text, output.stderr_text) + left_note(left_in_place));
  }

  fs::path bin;
  if (prefix) {
    bin = *prefix / "bin";
  } else {
    KORVANE_CO_TRY(fs::path looked_up, co_await npm_global_bin_dir(data, mask));
    bin = std::move(looked_up);
  }
  // The profile's syntax checks run shells: on a thread of their own.
  auto add_to_path = [bin] { return process::env::ensure_user_path_dir(bin); };
  auto added = co_await runtime::spawn_blocking(std::move(add_to_path));
  if (!added) co_return std::move(added).error().context("adding " + bin.string() + " to user PATH");
  if (progress) progress("Added " + bin.string() + " to user PATH");
  logging::info(kLog, "[agent] installed global npm CLI {}", target);
  co_return output;
}

runtime::Task<Result<InstallOutput>> auto_install_npm_package_in_dir_with_progress_and_cancel(
    std::string spec, fs::path dir, ProgressFn progress, runtime::CancelToken cancel, MaskFn mask,
    std::string registry, std::chrono::milliseconds stop_grace) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) co_return Error(ec.message()).context("creating " + logging::quoted(dir.string()));

  fs::path package_json = dir / "package.json";
  if (!fs::exists(fs::symlink_status(package_json, ec))) {
    // Whole or not at all: a half-written file here would stay, since an
    // existing one is never rewritten.
    if (int err = files::create_whole_file(package_json, kManagedPackageJson, 0644); err != 0 && err != EEXIST) {
      co_return Error(files::error_text(err)).context("writing package.json");
    }
  }

  std::vector<std::string> install_args{"install", spec};
  auto args = npm_install_args(std::move(install_args), registry);
  std::optional<std::string> left_in_place;
  std::optional<Layout> layout = Layout{dir / "node_modules", dir / "node_modules" / ".bin"};
  auto task = npm_install_streaming(std::move(args), dir, npm_package_spec(spec).name, std::move(layout), progress,
                                    std::move(cancel), mask, stop_grace, left_in_place);
  auto run = co_await std::move(task);
  if (!run) co_return std::move(run).error().context("running npm install " + spec);
  InstallOutput output{unicode::decode_lossy(run->stdout_text), unicode::decode_lossy(run->stderr_text)};
  if (!run->status.success()) {
    co_return Error("npm install " + spec + " failed: " + failure_output(mask, output.stdout_text, output.stderr_text) +
                    left_note(left_in_place));
  }
  logging::info(kLog, "[agent] installed {} in {}", spec, dir.string());
  co_return output;
}

}  // namespace common::agent::install
