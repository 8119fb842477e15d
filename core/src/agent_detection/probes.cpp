#include "agent_detection/probes.hpp"

#include "agent_detection/pending_home.hpp"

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
