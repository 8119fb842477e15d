#include "agent_detection/probes.hpp"

#include "agent_detection/candidate.hpp"
#include "agent_detection/path_listing.hpp"
#include "agent_detection/pending_home.hpp"
#include "process/command.hpp"
#include "support/unicode.hpp"

#include <cstdlib>

#include <system_error>

namespace common::agent_detection {

namespace fs = std::filesystem;

namespace {

// File-system metadata of the path can be read (links followed).
bool metadata_readable(const fs::path& p) {
  std::error_code ec;
  const auto status = fs::status(p, ec);
  return !ec && fs::exists(status);
}

}  // namespace

std::vector<std::string> output_text_lines(std::string_view bytes) {
  const std::string text = unicode::decode_lossy(bytes);
  std::vector<std::string> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = unicode::trim(line);
    if (!line.empty()) lines.emplace_back(line);
  }
  return lines;
}

std::optional<std::string> version_from_output(std::string_view out, std::string_view err) {
  for (std::string_view stream : {out, err}) {
    auto lines = output_text_lines(stream);
    if (!lines.empty()) return std::move(lines.front());
  }
  return std::nullopt;
}

std::string path_listing_shell() {
  if (const char* shell = std::getenv("SHELL"); shell != nullptr && unicode::is_valid_utf8(shell)) return shell;
  if (metadata_readable("/bin/zsh")) return "/bin/zsh";
  return "/bin/sh";
}

namespace {

// Runs a probe with the program's own environment, both streams captured.
// Past its limit the child is abandoned: not signalled, reaped in the
// background when it ends.
runtime::Task<std::optional<process::Output>> run_probe(ProbeCommand command, std::chrono::milliseconds limit) {
  process::Command cmd(std::move(command.program));
  cmd.args(command.args);
  process::RunOptions options;
  options.time_limit = limit;
  options.on_timeout = process::OnTimeout::Abandon;
  auto out = co_await process::run_async(std::move(cmd), std::move(options));
  if (!out || out->timed_out) co_return std::nullopt;
  co_return std::move(*out);
}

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

runtime::Task<std::vector<fs::path>> output_lines(ProbeCommand command, std::chrono::milliseconds limit) {
  auto out = co_await run_probe(std::move(command), limit);
  if (!out || (!out->status.success() && out->stdout_text.empty())) co_return std::vector<fs::path>{};
  co_return to_paths(output_text_lines(out->stdout_text));
}

runtime::Task<std::vector<std::string>> command_stdout_lines(std::string program, std::vector<std::string> args,
                                                             std::chrono::milliseconds limit) {
  ProbeCommand command{std::move(program), std::move(args)};
  auto paths = co_await output_lines(std::move(command), limit);
  std::vector<std::string> lines;
  lines.reserve(paths.size());
  for (auto& p : paths) lines.push_back(std::move(p).native());
  co_return lines;
}

runtime::Task<std::optional<std::string>> command_version(fs::path path, std::string version_arg,
                                                          std::chrono::milliseconds limit) {
  auto out = co_await run_probe(command_for_version_check(path, version_arg), limit);
  if (!out) co_return std::nullopt;
  co_return version_from_output(out->stdout_text, out->stderr_text);
}

runtime::Task<std::vector<fs::path>> unix_shell_paths(std::string program, std::chrono::milliseconds limit) {
  std::vector<std::string> args{"-lic", unix_path_listing_script(program)};
  auto lines = co_await command_stdout_lines(path_listing_shell(), std::move(args), limit);
  co_return to_paths(path_listing_hits(lines, program));
}

runtime::Task<std::vector<fs::path>> windows_where_paths(std::string program, std::chrono::milliseconds limit) {
  ProbeCommand where{"where.exe", {std::move(program)}};
  co_return co_await output_lines(std::move(where), limit);
}

runtime::Task<std::vector<fs::path>> user_shell_paths(std::string program, ScanOptions options) {
  if (options.platform == Platform::Windows) {
    co_return co_await windows_where_paths(std::move(program), options.limits.path_listing);
  }
  co_return co_await unix_shell_paths(std::move(program), options.limits.path_listing);
}

runtime::Task<std::vector<fs::path>> npm_candidate_paths(std::string program, std::chrono::milliseconds limit) {
  std::vector<fs::path> out;
  std::vector<std::string> prefix_args{"prefix", "-g"};
  const auto prefixes = co_await command_stdout_lines("npm", std::move(prefix_args), limit);
  for (const auto& line : prefixes) append(out, program_candidates_in_dir(npm_prefix_bin_dir(line), program));
  std::vector<std::string> root_args{"root", "-g"};
  const auto roots = co_await command_stdout_lines("npm", std::move(root_args), limit);
  for (const auto& line : roots) {
    if (auto dir = npm_root_bin_dir(line)) append(out, program_candidates_in_dir(*dir, program));
  }
  co_return out;
}

runtime::Task<std::vector<fs::path>> global_bin_command_candidate_paths(std::string tool,
                                                                        std::vector<std::string> args,
                                                                        std::string program,
                                                                        std::chrono::milliseconds limit) {
  std::vector<fs::path> out;
  const auto lines = co_await command_stdout_lines(std::move(tool), std::move(args), limit);
  for (const auto& line : lines) append(out, program_candidates_in_dir(line, program));
  co_return out;
}

runtime::Task<std::vector<fs::path>> homebrew_candidate_paths(std::string program, std::chrono::milliseconds limit) {
  std::vector<fs::path> out;
  std::vector<std::string> args{"--prefix"};
  const auto lines = co_await command_stdout_lines("brew", std::move(args), limit);
  for (const auto& line : lines) {
    append(out, program_candidates_in_dir(fs::path(line) / "bin", program));
    append(out, program_candidates_in_dir(fs::path(line) / "sbin", program));
  }
  co_return out;
}

runtime::Task<std::vector<fs::path>> package_manager_candidate_paths(std::string program, ScanOptions options) {
  const auto limit = options.limits.package_manager;
  std::vector<fs::path> out = co_await npm_candidate_paths(program, limit);
  const std::pair<const char*, std::vector<std::string>> global_bins[] = {
      {"bun", {"pm", "bin", "-g"}}, {"pnpm", {"bin", "-g"}}, {"yarn", {"global", "bin"}}};
  for (const auto& [tool, args] : global_bins) {
    append(out, co_await global_bin_command_candidate_paths(tool, args, program, limit));
  }
  append(out, co_await homebrew_candidate_paths(program, limit));
  co_return dedupe_paths(out);
}

std::vector<fs::path> program_candidates_in_dir(const fs::path& dir, std::string_view program) {
  fs::path candidate = dir / fs::path(std::string(program));
  if (!metadata_readable(candidate)) return {};  // any kind of file counts, directories too
  return {std::move(candidate)};
}

ProbeCommand command_for_version_check(const fs::path& path, std::string_view version_arg) {
  return {path.native(), {std::string(version_arg)}};
}

fs::path npm_prefix_bin_dir(const fs::path& prefix_line) { return prefix_line / "bin"; }

namespace {

// The path without its last component; nothing for a root or an empty path.
std::optional<fs::path> parent_of(const fs::path& p) {
  std::string text = p.native();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  const fs::path trimmed(text);
  if (trimmed.empty() || (trimmed.has_root_path() && !trimmed.has_relative_path())) return std::nullopt;
  return trimmed.parent_path();
}

}  // namespace

std::optional<fs::path> npm_root_bin_dir(const fs::path& root_line) {
  auto first = parent_of(root_line);
  if (!first) return std::nullopt;
  auto second = parent_of(*first);
  if (!second) return std::nullopt;
  return *second / "bin";
}

std::vector<fs::path> system_candidate_paths(std::string_view program) {
  const fs::path home = detail::home_dir();
  const fs::path dirs[] = {home / ".bun" / "bin",  home / ".local" / "bin", home / ".npm-global" / "bin",
                           home / ".yarn" / "bin", home / "Library" / "pnpm", "/opt/homebrew/bin",
                           "/usr/local/bin",       "/opt/homebrew/sbin",      "/usr/bin"};
  std::vector<fs::path> out;
  for (const auto& dir : dirs) {
    for (auto& p : program_candidates_in_dir(dir, program)) out.push_back(std::move(p));
  }
  return out;
}

std::vector<fs::path> managed_candidate_paths(std::string_view program) {
  return program_candidates_in_dir(detail::data_dir() / "plugins" / "node_modules" / ".bin", program);
}

std::vector<fs::path> codex_app_paths() {
  const fs::path bundles[] = {"/Applications/Codex.app", detail::home_dir() / "Applications" / "Codex.app"};
  std::vector<fs::path> out;
  for (const auto& bundle : bundles) {
    fs::path p = bundle / "Contents" / "Resources" / "codex";
    if (metadata_readable(p)) out.push_back(std::move(p));
  }
  return out;
}

}  // namespace common::agent_detection
