// The installed copies of an agent's command-line tool and the rules that
// classify, label and rank them. Everything here is a pure function of its
// arguments; the probes that find the copies live in probes.hpp and the scan
// that puts them together in scan.hpp.
#pragma once

#include "agent_detection/source_catalog.hpp"
#include "config/config.hpp"
#include "support/platform.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::agent_detection {

// Source ids of candidates.
namespace source_id {
inline constexpr std::string_view npm_managed = "npm_managed";
inline constexpr std::string_view bun_global = "bun_global";
inline constexpr std::string_view homebrew_formula = "homebrew_formula";
inline constexpr std::string_view homebrew_cask = "homebrew_cask";
inline constexpr std::string_view app_bundled = "app_bundled";
inline constexpr std::string_view npm_global = "npm_global";
inline constexpr std::string_view native = "native";
inline constexpr std::string_view path = "path";
}  // namespace source_id

// One installed copy of an agent's tool.
struct AgentCandidate {
  std::string path;                     // as found (lossy UTF-8)
  std::optional<std::string> realpath;  // fully resolved, when resolvable
  std::optional<std::string> version;   // first non-empty line of the version probe
  std::string source;
  std::string source_label;
  std::uint32_t rank = 0;  // smaller is better
  bool is_user_default = false;
  std::optional<std::string> package;

  friend bool operator==(const AgentCandidate&, const AgentCandidate&) = default;
};

// The copies of one agent's tool.
struct AgentDetection {
  std::optional<AgentCandidate> default_candidate;  // JSON "default"
  std::optional<AgentCandidate> system_selected;    // JSON "systemSelected"
  std::optional<AgentCandidate> selected;           // read from stored documents only, never written
  std::vector<AgentCandidate> candidates;           // best first

  // `system_selected` unless it is a managed or bundled copy, else
  // `selected` under the same test, else nothing.
  std::optional<AgentCandidate> system_selected_candidate() const;

  friend bool operator==(const AgentDetection&, const AgentDetection&) = default;
};

// The copy the Startkit uses for a toolchain mode. System gives
// `system_selected_candidate`; Managed gives the first "npm_managed"
// candidate, provided the agent has an npm_global package in the source
// catalog.
std::optional<AgentCandidate> preferred_startkit_candidate(std::string_view agent_id, const AgentDetection& detection,
                                                           config::ToolchainMode toolchain_mode);
// The same for a mode given as the choices' text (see
// `ToolchainMode::from_choice`: only exactly "managed" is Managed).
std::optional<AgentCandidate> preferred_startkit_candidate(std::string_view agent_id, const AgentDetection& detection,
                                                           std::string_view toolchain_mode);
// The same rule with the npm_global package given instead of looked up.
std::optional<AgentCandidate> preferred_startkit_candidate_given_package(
    const std::optional<std::string>& npm_global_package, const AgentDetection& detection,
    config::ToolchainMode toolchain_mode);

// The source id of a copy. `data_dir` is the text of the data directory
// (home joined with ".korvane"); the two-argument form takes it from the
// current home directory. On Linux a copy in pnpm's global folder
// (.local/share/pnpm) is not a native install: that folder is pnpm's, and
// only the native installer's own folders below .local/share count.
std::string classify_source(std::string_view path, const std::optional<std::string>& realpath,
                            std::string_view data_dir, Platform platform = build_platform());
std::string classify_source(std::string_view path, const std::optional<std::string>& realpath);

// True when the path, or else the resolved target, lies below a Homebrew
// prefix: "/opt/homebrew/" or "/usr/local/" on macOS (and Windows), and
// Linuxbrew's "/home/linuxbrew/.linuxbrew/" or "~/.linuxbrew/" on Linux,
// where /usr/local is the distributions' own npm prefix, not Homebrew's.
bool is_homebrew_prefix_path(std::string_view path, const std::optional<std::string>& realpath,
                             Platform platform = build_platform());

// Gathered position plus the offset of the first rule that applies, in 32-bit
// unsigned arithmetic.
std::uint32_t candidate_rank(std::size_t position, bool on_path, std::string_view source, std::string_view path,
                             const std::optional<std::string>& realpath, Platform platform = build_platform());

std::string source_label_for_candidate(const AgentCommandSpec& spec, std::string_view source, std::string_view path,
                                       const std::optional<std::string>& realpath,
                                       Platform platform = build_platform());

std::optional<std::string> package_for_source(const AgentCommandSpec& spec, std::string_view source);

// --- Putting a scan together -------------------------------------------------

// A path found during a scan and whether the user's shell PATH lists it.
struct GatheredPath {
  std::filesystem::path path;
  bool on_path = false;
  friend bool operator==(const GatheredPath&, const GatheredPath&) = default;
};

// The candidate for the gathered entry at `position` (0-based, after
// merging), given the result of its version probe.
AgentCandidate candidate_for_entry(const AgentCommandSpec& spec, std::size_t position, const GatheredPath& entry,
                                   std::optional<std::string> version, std::string_view data_dir,
                                   Platform platform = build_platform());

// Candidates sorted by rank (stable) with `default` and `systemSelected` set
// to the first that is neither managed nor bundled.
AgentDetection detection_from_candidates(std::vector<AgentCandidate> candidates);

// --- Paths and their keys ---------------------------------------------------

// The text of a path, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);
// The fully resolved path as text, or nothing when it cannot be resolved.
std::optional<std::string> canonicalize_to_string(const std::filesystem::path& path);
// `canonicalize_to_string`, else the text of the path itself.
std::string normalize_path_key(const std::filesystem::path& path);
// The paths in order, keeping the first of each path key.
std::vector<std::filesystem::path> dedupe_paths(const std::vector<std::filesystem::path>& paths);

// Entries merged by path key: each key keeps the place and path of its first
// entry; its on-PATH flag is the OR over all entries with that key.
std::vector<GatheredPath> dedupe_agent_command_paths(const std::vector<GatheredPath>& entries);

}  // namespace common::agent_detection
