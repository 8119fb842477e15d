// The probes of a detection scan: where copies of an agent's tool may lie,
// the child processes that list them (login shell, package managers) and the
// version probe of each copy. Every child runs with the program's own
// environment and a time limit; a child still running at its limit is ended
// with its process group, and so is one that prints more than a probe needs
// (kProbeOutputLimit of a stream: its first lines are the answer).
#pragma once

#include "process/command.hpp"
#include "runtime/caller.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/task.hpp"
#include "support/platform.hpp"

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::agent_detection {

// What a probe keeps of each output stream. Past it the child is ended.
inline constexpr std::size_t kProbeOutputLimit = 32 * 1024;
// The longest version text a probe gives: a longer line is cut there, on a
// character boundary.
inline constexpr std::size_t kMaxVersionText = 256;

// At most this many probe and query children exist at once in the whole
// program, across scans and commands (probe_slots()).
inline constexpr std::size_t kMaxProbeProcesses = 16;

// Time limits of the probes. Tests and benchmarks shorten them.
struct ProbeLimits {
  std::chrono::milliseconds path_listing{6000};
  std::chrono::milliseconds package_manager{4000};
  std::chrono::milliseconds version{30000};
};

struct ScanOptions {
  Platform platform = build_platform();
  ProbeLimits limits{};
};

// A program (looked up on PATH when it holds no "/") and its arguments.
struct ProbeCommand {
  std::string program;
  std::vector<std::string> args;
  friend bool operator==(const ProbeCommand&, const ProbeCommand&) = default;
};

// --- The package managers' machine-wide queries ----------------------------

// The queries, in the order a scan reads their answers.
enum class PackageQuery { NpmPrefix, NpmRoot, BunBin, PnpmBin, YarnBin, BrewPrefix };
inline constexpr std::array<PackageQuery, 6> kPackageQueries = {
    PackageQuery::NpmPrefix, PackageQuery::NpmRoot, PackageQuery::BunBin,
    PackageQuery::PnpmBin,   PackageQuery::YarnBin, PackageQuery::BrewPrefix};

// `npm prefix -g`, `npm root -g`, `bun pm bin -g`, `pnpm bin -g`,
// `yarn global bin`, `brew --prefix`.
ProbeCommand package_query_command(PackageQuery query);
// The folders the lines of a query stand for, in order: npm's prefix joined
// with "bin"; npm's root up two parents joined with "bin" (a line without two
// parents gives none); the lines of bun, pnpm and yarn themselves; brew's
// prefix joined with "bin", then with "sbin". Only absolute lines count: a
// relative one names nothing but the program's own working directory.
std::vector<std::filesystem::path> package_query_folders(PackageQuery query, const std::vector<std::string>& lines,
                                                         Platform platform = build_platform());

// Whether the trimmed text is an absolute path on the platform: "/..." on
// macOS and Linux; a drive ("C:\\...", "C:/...") or a share ("\\\\host\\...") on
// Windows.
bool is_absolute_path_text(std::string_view text, Platform platform);

// The login shell run with "-lic" and the PATH-listing script.
ProbeCommand unix_path_listing_command(std::string_view program);
// where.exe with the program name.
ProbeCommand windows_where_command(std::string_view program);
// The command that lists the program's PATH hits on the platform: where.exe
// on Windows, else the login shell's listing.
ProbeCommand path_listing_command(std::string_view program, Platform platform);
// The path run with the version argument as its one argument.
ProbeCommand command_for_version_check(const std::filesystem::path& path, std::string_view version_arg);

// --- Reading child output ---------------------------------------------------

// The first non-empty trimmed line of standard output, else of standard
// error, else nothing; cut to kMaxVersionText bytes. A line that cannot be
// shown as it is (unicode::display_fault: control characters, escape
// sequences, bidirectional controls) gives nothing.
std::optional<std::string> version_from_output(std::string_view out, std::string_view err);

// What a probe gave (nothing when it could not start, failed or passed its
// limit): its standard output lines when it exited successfully or printed
// anything on standard output, else none.
std::vector<std::string> stdout_lines(const std::optional<process::Output>& out);
std::vector<std::filesystem::path> output_paths(const std::optional<process::Output>& out);

// What the probes' answers stand for: the PATH hits of a listing (where.exe's
// lines on Windows, else the listing's NUL-ended paths that name the program), the
// version a version probe printed, and the program in each of the folders
// (deduplicated).
std::vector<std::filesystem::path> path_hits_from(const std::optional<process::Output>& out,
                                                  std::string_view program, Platform platform);
std::optional<std::string> version_from(const std::optional<process::Output>& out);
std::vector<std::filesystem::path> programs_in_dirs(const std::vector<std::filesystem::path>& dirs,
                                                    std::string_view program);

// --- Child processes --------------------------------------------------------

// The slots of the program's probe and query children: kMaxProbeProcesses,
// one per child from before it starts until it has been reaped.
runtime::Semaphore& probe_slots();

// Runs a probe on a thread of its own, with `hold` (a slot) held until its
// child has been reaped. A task that stops waiting ends the child with its
// group.
runtime::Task<std::optional<process::Output>> run_probe_holding(ProbeCommand command, std::chrono::milliseconds limit,
                                                                std::shared_ptr<void> hold);
// The same in a slot of probe_slots(), waiting (cancellably) for one first.
runtime::Task<std::optional<process::Output>> run_probe_in_slot(ProbeCommand command, std::chrono::milliseconds limit);

// The version probe, in a slot.
runtime::Task<std::optional<std::string>> command_version(std::filesystem::path path, std::string version_arg,
                                                          std::chrono::milliseconds limit = ProbeLimits{}.version);

// The same probes, run on the calling thread (which they block), one after
// another, outside the slots.
namespace blocking {
// Runs a probe with the program's own environment, both streams captured (at
// most kProbeOutputLimit of each). Nothing when it cannot start, fails or
// passes its limit; past its limit, or past its output bound, the child is
// ended with its process group. `hold` is held until the child is reaped; a
// `caller` that stops waiting ends the child the same way.
std::optional<process::Output> run_probe(const ProbeCommand& command, std::chrono::milliseconds limit,
                                         std::shared_ptr<void> hold = {}, runtime::Caller* caller = nullptr);
std::optional<std::string> command_version(const std::filesystem::path& path, std::string_view version_arg,
                                           std::chrono::milliseconds limit);
// PATH hits, in the order the user's shell would try them.
std::vector<std::filesystem::path> user_shell_paths(const std::string& program, const ScanOptions& options);
// The program in the global folders reported by npm, bun, pnpm, yarn and
// brew, one query after another.
std::vector<std::filesystem::path> package_manager_candidate_paths(const std::string& program,
                                                                   const ScanOptions& options);
}  // namespace blocking

// --- Gatherers ----------------------------------------------------------------

// The path of `program` inside `dir` when anything exists there (links
// followed; directories count), else nothing.
std::vector<std::filesystem::path> program_candidates_in_dir(const std::filesystem::path& dir,
                                                             std::string_view program);

// The login shell of the PATH listing: SHELL when set and valid UTF-8 (even
// empty), else /bin/zsh when it exists, else /bin/sh.
std::string path_listing_shell();

// Folders an npm "prefix -g" / "root -g" line stands for ("root" needs two
// parents; nothing otherwise).
std::filesystem::path npm_prefix_bin_dir(const std::filesystem::path& prefix_line);
std::optional<std::filesystem::path> npm_root_bin_dir(const std::filesystem::path& root_line);

// The home directory when folders below it may be searched: set and
// absolute (an empty or relative HOME would name the working directory), and
// not the shared "/tmp" fallback.
std::optional<std::filesystem::path> searchable_home();

// Fixed folders below the home directory and the usual system prefixes:
// ~/.bun/bin, ~/.local/bin, ~/.npm-global/bin, ~/.yarn/bin, pnpm's global
// folder, Homebrew's bin, /usr/local/bin, Homebrew's sbin, /usr/bin. pnpm's
// folder is ~/Library/pnpm and Homebrew's /opt/homebrew, except on Linux:
// ~/.local/share/pnpm and /home/linuxbrew/.linuxbrew.
std::vector<std::filesystem::path> system_candidate_paths(std::string_view program,
                                                          Platform platform = build_platform());
// The managed npm bin directory (when the home directory is searchable).
std::vector<std::filesystem::path> managed_candidate_paths(std::string_view program);
// The command-line tool inside the Codex desktop app bundles.
std::vector<std::filesystem::path> codex_app_paths();

}  // namespace common::agent_detection
