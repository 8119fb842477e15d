/*
 * Defines the probes of a detection scan: the commands that list a program's copies and its
 * version, the reading of their output into paths and version text, and the ways to run them. The
 * async runs take a permit of the shared probe_slots() semaphore and pass it as the hold of
 * blocking::run_probe. That call runs through spawn_blocking and keeps the hold until the child is
 * reaped. The blocking namespace runs the same commands on the calling thread without a slot. The
 * gatherers only look at the file system and start no child.
 */
#include "agent_detection/probes.hpp"

#include "agent_detection/candidate.hpp"
#include "agent_detection/path_listing.hpp"
#include "config/config.hpp"
#include "process/command.hpp"
#include "process/env.hpp"
#include "process/output_text.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/spawn_blocking.hpp"
#include "support/unicode.hpp"

#include <cctype>
#include <cstdlib>

#include <initializer_list>
#include <system_error>

namespace common::agent_detection {

namespace fs = std::filesystem;

namespace {

// File-system metadata of the path can be read (links followed).
bool metadata_readable(const fs::path& p) {
  // The error_code overload never throws. A broken link, or a path that cannot be reached, reads
  // as not existing.
  std::error_code ec;
  const auto status = fs::status(p, ec);
  return !ec && fs::exists(status);
}

}  // namespace

std::optional<std::string> version_from_output(std::string_view out, std::string_view err) {
  // Standard error is consulted only when standard output has no line at all.
  for (std::string_view stream : {out, err}) {
    if (auto line = process::first_output_line(stream)) {
      // The cut comes before the trim. A 300-byte line keeps its first 256 bytes, then loses any
      // trailing white space.
      std::string version(unicode::trim_end(unicode::truncate_utf8(*line, kMaxVersionText)));
      // It goes into reports, events and the snapshot file, and onto the
      // page: a line holding control characters (escape sequences that
      // clear a terminal or set its title) is no version.
      if (unicode::display_fault(version, kMaxVersionText)) return std::nullopt;
      return version;
    }
  }
  return std::nullopt;
}

std::string path_listing_shell() {
  if (const char* shell = std::getenv("SHELL"); shell != nullptr && unicode::is_valid_utf8(shell)) return shell;
  if (metadata_readable("/bin/zsh")) return "/bin/zsh";
  return "/bin/sh";
}

namespace {

std::vector<fs::path> to_paths(std::vector<std::string> lines) {
  std::vector<fs::path> out;
  out.reserve(lines.size());
  for (auto& line : lines) out.emplace_back(std::move(line));
  return out;
}

void append(std::vector<fs::path>& to, std::vector<fs::path> more) {
  for (auto& p : more) to.push_back(std::move(p));
}

}  // namespace

std::vector<std::string> stdout_lines(const std::optional<process::Output>& out) {
  // A child that failed but printed on standard output still gives its lines. Only a failure with
  // empty standard output gives none.
  if (!out || (!out->status.success() && out->stdout_text.empty())) return {};
  return process::output_text_lines(out->stdout_text);
}

std::vector<fs::path> output_paths(const std::optional<process::Output>& out) { return to_paths(stdout_lines(out)); }

ProbeCommand package_query_command(PackageQuery query) {
  switch (query) {
    case PackageQuery::NpmPrefix: return {"npm", {"prefix", "-g"}};
    case PackageQuery::NpmRoot: return {"npm", {"root", "-g"}};
    case PackageQuery::BunBin: return {"bun", {"pm", "bin", "-g"}};
    case PackageQuery::PnpmBin: return {"pnpm", {"bin", "-g"}};
    case PackageQuery::YarnBin: return {"yarn", {"global", "bin"}};
    case PackageQuery::BrewPrefix: return {"brew", {"--prefix"}};
  }
  // Reached only for a value outside the listed enumerators, giving an empty command.
  return {};
}

bool is_absolute_path_text(std::string_view text, Platform platform) {
  text = unicode::trim(text);
  if (platform != Platform::Windows) return fs::path(text).is_absolute();
  const auto separator = [](char c) { return c == '\\' || c == '/'; };
  // A drive needs a separator after the colon: "C:\\tools" is absolute, while "C:tools" is
  // relative to that drive's current folder.
  if (text.size() >= 3 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':' && separator(text[2])) {
    return true;
  }
  // A share starts with exactly two separators. "\\\\host\\x" and "//host/x" pass, but "\\\\\\x"
  // fails.
  return text.size() >= 3 && separator(text[0]) && separator(text[1]) && !separator(text[2]);
}

std::vector<fs::path> package_query_folders(PackageQuery query, const std::vector<std::string>& lines,
                                            Platform platform) {
  std::vector<fs::path> dirs;
  for (const auto& line : lines) {
    if (!is_absolute_path_text(line, platform)) continue;
    switch (query) {
      case PackageQuery::NpmPrefix:
        dirs.push_back(npm_prefix_bin_dir(line));
        break;
      case PackageQuery::NpmRoot:
        // Two parents up from the root: "/usr/local/lib/node_modules" goes to /usr/local/lib, then
        // /usr/local, and gives /usr/local/bin.
        if (auto dir = npm_root_bin_dir(line)) dirs.push_back(std::move(*dir));
        break;
      case PackageQuery::BunBin:
      case PackageQuery::PnpmBin:
      case PackageQuery::YarnBin:
        dirs.emplace_back(line);
        break;
      case PackageQuery::BrewPrefix:
        dirs.push_back(fs::path(line) / "bin");
        dirs.push_back(fs::path(line) / "sbin");
        break;
    }
  }
  return dirs;
}

ProbeCommand unix_path_listing_command(std::string_view program) {
  // -l and -i run the user's start-up files, so the script sees the PATH the user's shell sets up.
  // That is also why the output can hold banners that path_listing_hits skips.
  return {path_listing_shell(), {"-lic", unix_path_listing_script(program)}};
}

ProbeCommand windows_where_command(std::string_view program) { return {"where.exe", {std::string(program)}}; }

ProbeCommand path_listing_command(std::string_view program, Platform platform) {
  return platform == Platform::Windows ? windows_where_command(program) : unix_path_listing_command(program);
}

std::vector<fs::path> path_hits_from(const std::optional<process::Output>& out, std::string_view program,
                                     Platform platform) {
  // where.exe lines are taken as paths with no further file check.
  if (platform == Platform::Windows) return output_paths(out);
  // This gate matches stdout_lines, but it keeps the raw text so the NUL framing is not lost to
  // line splitting.
  if (!out || (!out->status.success() && out->stdout_text.empty())) return {};
  return to_paths(path_listing_hits(out->stdout_text, program));
}

std::optional<std::string> version_from(const std::optional<process::Output>& out) {
  if (!out) return std::nullopt;
  return version_from_output(out->stdout_text, out->stderr_text);
}

std::vector<fs::path> programs_in_dirs(const std::vector<fs::path>& dirs, std::string_view program) {
  std::vector<fs::path> out;
  for (const auto& dir : dirs) append(out, program_candidates_in_dir(dir, program));
  // Folders are searched in the given order, then dedupe_paths drops repeated results.
  return dedupe_paths(out);
}

namespace blocking {

std::optional<process::Output> run_probe(const ProbeCommand& command, std::chrono::milliseconds limit,
                                         std::shared_ptr<void> hold, runtime::Caller* caller) {
  process::Command cmd(command.program);
  cmd.args(command.args);
  process::RunOptions options;
  options.time_limit = limit;
  // A timeout or a cancel kills the child. On a full output buffer, OnFull::End ends it. Moving
  // the hold into the options keeps the slot taken until the child is reaped.
  options.on_timeout = process::StopAction::Kill;
  options.on_cancel = process::StopAction::Kill;
  options.max_output = kProbeOutputLimit;
  options.on_full = process::OnFull::End;
  options.hold_until_reaped = std::move(hold);
  options.caller = caller;
  auto out = process::run(cmd, options);
  // Timed-out and cancelled runs give nothing. A run that exits with a failure status still
  // returns its output, and the readers above decide what it is worth.
  if (!out || out->timed_out || out->cancelled) return std::nullopt;
  return std::move(*out);
}

std::optional<std::string> command_version(const fs::path& path, std::string_view version_arg,
                                           std::chrono::milliseconds limit) {
  return version_from(run_probe(command_for_version_check(path, version_arg), limit));
}

std::vector<fs::path> user_shell_paths(const std::string& program, const ScanOptions& options) {
  return path_hits_from(run_probe(path_listing_command(program, options.platform), options.limits.path_listing),
                        program, options.platform);
}

std::vector<fs::path> package_manager_candidate_paths(const std::string& program, const ScanOptions& options) {
  std::vector<fs::path> dirs;
  for (const PackageQuery query : kPackageQueries) {
    // Each query waits for the one before it. Unlike the MachineScan path, nothing is shared
    // between calls.
    const auto lines = stdout_lines(run_probe(package_query_command(query), options.limits.package_manager));
    append(dirs, package_query_folders(query, lines, options.platform));
  }
  return programs_in_dirs(dirs, program);
}

}  // namespace blocking

runtime::Semaphore& probe_slots() {
  // Never destroyed: a child reaped during the program's exit still gives
  // its slot back.
  static auto* slots = new runtime::Semaphore(kMaxProbeProcesses);
  return *slots;
}

runtime::Task<std::optional<process::Output>> run_probe_holding(ProbeCommand command, std::chrono::milliseconds limit,
                                                                std::shared_ptr<void> hold) {
  // The blocking call owns what it uses; the slot travels with it and on to
  // the child, which gives it back when it has been reaped.
  auto job = [command = std::move(command), limit, hold = std::move(hold)](runtime::Caller& caller) mutable {
    return blocking::run_probe(command, limit, std::move(hold), &caller);
  };
  co_return co_await runtime::spawn_blocking(std::move(job));
}

runtime::Task<std::optional<process::Output>> run_probe_in_slot(ProbeCommand command, std::chrono::milliseconds limit) {
  auto slot = co_await probe_slots().acquire();
  // The permit is passed on as the hold, so the slot is handed back only after the child is
  // reaped, not when this task ends.
  co_return co_await run_probe_holding(std::move(command), limit, std::move(slot).share());
}

runtime::Task<std::optional<std::string>> command_version(fs::path path, std::string version_arg,
                                                          std::chrono::milliseconds limit) {
  co_return version_from(co_await run_probe_in_slot(command_for_version_check(path, version_arg), limit));
}

std::vector<fs::path> program_candidates_in_dir(const fs::path& dir, std::string_view program) {
  fs::path candidate = dir / fs::path(std::string(program));
  if (!metadata_readable(candidate)) return {};  // any kind of file counts, directories too
  return {std::move(candidate)};
}

ProbeCommand command_for_version_check(const fs::path& path, std::string_view version_arg) {
  // The program is the copy's own path, so it is run directly rather than looked up on PATH.
  return {path.native(), {std::string(version_arg)}};
}

fs::path npm_prefix_bin_dir(const fs::path& prefix_line) { return prefix_line / "bin"; }

namespace {

// The path without its last component; nothing for a root or an empty path.
std::optional<fs::path> parent_of(const fs::path& p) {
  std::string text = p.native();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  const fs::path trimmed(text);
  // A relative single name such as "foo" gives an empty parent rather than nothing.
  // npm_root_bin_dir's second step then gives nothing for it.
  if (trimmed.empty() || (trimmed.has_root_path() && !trimmed.has_relative_path())) return std::nullopt;
  return trimmed.parent_path();
}

}  // namespace

std::optional<fs::path> npm_root_bin_dir(const fs::path& root_line) {
  auto first = parent_of(root_line);
  if (!first) return std::nullopt;
  auto second = parent_of(*first);
  if (!second) return std::nullopt;
  // "/node_modules" fails here: its first parent is "/", which has no parent.
  return *second / "bin";
}

std::optional<fs::path> searchable_home() {
  // Folders below a home that fell back to the shared /tmp may have been
  // planted by another user: nothing there is run.
  if (config::home_is_fallback()) return std::nullopt;
  fs::path home = config::home_dir();
  // An empty or relative home would make every folder below it relative to the working directory.
  if (!is_absolute_path_text(home.native(), build_platform())) return std::nullopt;
  return home;
}

std::vector<fs::path> system_candidate_paths(std::string_view program, Platform platform) {
  const bool on_linux = platform == Platform::Linux;
  std::vector<fs::path> dirs;
  if (const auto home = searchable_home()) {
    // The folders are listed in the order their copies are reported. Without a searchable home,
    // only the system prefixes are tried.
    dirs = {*home / ".bun" / "bin", *home / ".local" / "bin", *home / ".npm-global" / "bin", *home / ".yarn" / "bin",
            on_linux ? *home / ".local" / "share" / "pnpm" : *home / "Library" / "pnpm"};
  }
  // Any platform other than Linux uses the /opt/homebrew prefix.
  const std::string_view brew = on_linux ? "/home/linuxbrew/.linuxbrew" : "/opt/homebrew";
  dirs.emplace_back(fs::path(brew) / "bin");
  dirs.emplace_back("/usr/local/bin");
  dirs.emplace_back(fs::path(brew) / "sbin");
  dirs.emplace_back("/usr/bin");
  std::vector<fs::path> out;
  // Unlike programs_in_dirs, the results are not deduplicated.
  for (const auto& dir : dirs) {
    for (auto& p : program_candidates_in_dir(dir, program)) out.push_back(std::move(p));
  }
  return out;
}

std::vector<fs::path> managed_candidate_paths(std::string_view program) {
  // Both a searchable home and a data directory that config::data_dir_trusted accepts are needed
  // before the managed folder is looked at.
  if (!searchable_home() || !config::data_dir_trusted()) return {};
  return program_candidates_in_dir(process::env::managed_npm_bin_dir(), program);
}

std::vector<fs::path> codex_app_paths() {
  std::vector<fs::path> bundles = {"/Applications/Codex.app"};
  if (const auto home = searchable_home()) bundles.push_back(*home / "Applications" / "Codex.app");
  std::vector<fs::path> out;
  for (const auto& bundle : bundles) {
    fs::path p = bundle / "Contents" / "Resources" / "codex";
    // A bundle counts only when the tool file inside it can be read. The shared bundle comes
    // first, then the one below the home directory.
    if (metadata_readable(p)) out.push_back(std::move(p));
  }
  return out;
}

}  // namespace common::agent_detection
