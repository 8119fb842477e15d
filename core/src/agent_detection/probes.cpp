#include "agent_detection/probes.hpp"

#include "agent_detection/pending_home.hpp"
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
