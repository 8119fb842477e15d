/*
 * Classifies, labels and ranks each found copy of an agent's tool from its path and resolved
 * target, then orders the copies and picks a default. candidate_for_entry passes one gathered path
 * through classify_source, package_for_source, candidate_rank and source_label_for_candidate,
 * which all judge the same path and resolved text. detection_from_candidates stable-sorts the
 * results by rank and sets both default and system-selected to the first copy that is neither
 * managed nor bundled. The preferred_startkit_candidate functions then choose, by toolchain mode,
 * between that system pick and a managed copy. Path keys from canonical resolution merge duplicate
 * paths before ranking.
 */
#include "agent_detection/candidate.hpp"

#include "config/config.hpp"
#include "support/unicode.hpp"

#include <algorithm>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

namespace common::agent_detection {

namespace fs = std::filesystem;

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// pnpm's global folder on Linux (PNPM_HOME's default).
constexpr std::string_view kLinuxPnpmFolder = "/.local/share/pnpm/";

// Managed and bundled copies are kept out of every system pick, both here and in
// detection_from_candidates.
bool is_managed_or_bundled(const AgentCandidate& c) {
  return c.source == source_id::npm_managed || c.source == source_id::app_bundled;
}

}  // namespace

std::optional<AgentCandidate> AgentDetection::system_selected_candidate() const {
  // A system_selected that is managed or bundled is skipped rather than ending the search, so a
  // usable `selected` can still answer.
  if (system_selected && !is_managed_or_bundled(*system_selected)) return system_selected;
  if (selected && !is_managed_or_bundled(*selected)) return selected;
  return std::nullopt;
}

std::optional<AgentCandidate> preferred_startkit_candidate_given_package(
    const std::optional<std::string>& npm_global_package, const AgentDetection& detection,
    config::ToolchainMode toolchain_mode) {
  // Outside Managed mode the package argument is ignored entirely.
  if (toolchain_mode != config::ToolchainMode::Managed) return detection.system_selected_candidate();
  // Without an npm_global package no managed copy is offered, even when one is in the list.
  if (!npm_global_package) return std::nullopt;
  for (const auto& c : detection.candidates) {
    // After detection_from_candidates the list is best first, so this is the best-ranked managed
    // copy.
    if (c.source == source_id::npm_managed) return c;
  }
  return std::nullopt;
}

std::optional<AgentCandidate> preferred_startkit_candidate(std::string_view agent_id, const AgentDetection& detection,
                                                           config::ToolchainMode toolchain_mode) {
  if (toolchain_mode != config::ToolchainMode::Managed) return detection.system_selected_candidate();
  // The catalog lookup only runs in Managed mode; the early return above skips it otherwise.
  return preferred_startkit_candidate_given_package(source_package(agent_id, source_id::npm_global), detection,
                                                    toolchain_mode);
}

std::optional<AgentCandidate> preferred_startkit_candidate(std::string_view agent_id, const AgentDetection& detection,
                                                           std::string_view toolchain_mode) {
  return preferred_startkit_candidate(agent_id, detection, config::ToolchainMode::from_choice(toolchain_mode));
}

std::string classify_source(std::string_view path, const std::optional<std::string>& realpath,
                            std::string_view data_dir, Platform platform) {
  // Without a resolved target, every test below reads the same text twice.
  const std::string_view target = realpath ? std::string_view(*realpath) : path;
  // First match wins, so order matters: a copy under the data directory is managed even when its
  // target also contains /lib/node_modules/.
  if (path.starts_with(data_dir) || target.starts_with(data_dir)) return std::string(source_id::npm_managed);
  // Bun is tested before node_modules, so a target like
  // ~/.bun/install/global/node_modules/x/cli.js is bun_global, not npm_global.
  if (contains(path, ".bun/bin") || contains(target, ".bun/install/global")) return std::string(source_id::bun_global);
  // The backslash forms match Windows-style paths.
  if (contains(target, "/Cellar/") || contains(target, "\\Cellar\\")) return std::string(source_id::homebrew_formula);
  if (contains(target, "/Caskroom/") || contains(target, "\\Caskroom\\")) return std::string(source_id::homebrew_cask);
  if (contains(path, ".app/Contents/") || contains(target, ".app/Contents/")) return std::string(source_id::app_bundled);
  // With backslashes any node_modules folder counts; with slashes only one under lib/.
  if (contains(target, "/lib/node_modules/") || contains(target, "\\node_modules\\")) {
    return std::string(source_id::npm_global);
  }
  // On Linux a target like /home/u/.local/share/pnpm/global/x is not native and falls through to
  // path; on macOS the same text counts as native.
  const bool native_target = contains(target, ".local/share") &&
                             !(platform == Platform::Linux && contains(target, kLinuxPnpmFolder));
  if (contains(path, ".local/bin") || native_target) return std::string(source_id::native);
  return std::string(source_id::path);
}

std::string classify_source(std::string_view path, const std::optional<std::string>& realpath) {
  // The data directory is read from the config on each call, and the platform is the build's.
  return classify_source(path, realpath, path_text(config::data_dir()));
}

bool is_homebrew_prefix_path(std::string_view path, const std::optional<std::string>& realpath, Platform platform) {
  std::vector<std::string> prefixes;
  if (platform == Platform::Linux) {
    prefixes.emplace_back("/home/linuxbrew/.linuxbrew/");
    // A home that fell back to the shared /tmp, or is not absolute, has no
    // Homebrew of the user's own.
    const fs::path home = config::home_dir();
    if (!config::home_is_fallback() && home.is_absolute()) prefixes.push_back(path_text(home / ".linuxbrew") + "/");
  } else {
    prefixes = {"/opt/homebrew/", "/usr/local/"};
  }
  const std::string_view target = realpath ? std::string_view(*realpath) : path;
  // The path is tried before the target, and a match in either is enough; the trailing slash on
  // each prefix keeps /usr/localx from matching /usr/local/.
  for (std::string_view text : {path, target}) {
    for (const auto& prefix : prefixes) {
      if (text.starts_with(prefix)) return true;
    }
  }
  return false;
}

std::uint32_t candidate_rank(std::size_t position, bool on_path, std::string_view source, std::string_view path,
                             const std::optional<std::string>& realpath, Platform platform) {
  // 4000 is left for copies no rule below picks, such as a plain path copy that PATH does not
  // list.
  std::uint32_t offset = 4000;
  // Bundled and managed copies rank last even when on PATH; any other copy on PATH ranks first.
  // Example: on PATH at position 2 gives 2, a Homebrew formula off PATH at position 1 gives 1001,
  // a managed copy at position 0 gives 10000.
  if (source == source_id::app_bundled) {
    offset = 20000;
  } else if (source == source_id::npm_managed) {
    offset = 10000;
  } else if (on_path) {
    offset = 0;
  } else if (source == source_id::homebrew_cask || source == source_id::homebrew_formula) {
    offset = 1000;
  } else if (is_homebrew_prefix_path(path, realpath, platform)) {
    offset = 1000;
  } else if (source == source_id::npm_global || source == source_id::bun_global) {
    offset = 2000;
  } else if (source == source_id::native) {
    offset = 3000;
  }
  return static_cast<std::uint32_t>(position) + offset;  // wraps like the 32-bit sum it is
}

std::string source_label_for_candidate(const AgentCommandSpec& spec, std::string_view source, std::string_view path,
                                       const std::optional<std::string>& realpath, Platform platform) {
  // Tested before the catalog, so a catalog label for npm_global never shows for a copy under a
  // Homebrew prefix.
  if (source == source_id::npm_global && is_homebrew_prefix_path(path, realpath, platform)) {
    return "npm global (Homebrew prefix)";
  }
  if (auto it = spec.sources.find(std::string(source)); it != spec.sources.end() && it->second.label) {
    return *it->second.label;
  }
  if (source == source_id::npm_global) return "npm global";
  if (source == source_id::bun_global) return "Bun global";
  if (source == source_id::npm_managed) return "Korvane npm";
  if (source == source_id::app_bundled) return "Bundled app";
  // Homebrew, native and path copies without a catalog label all read "PATH".
  return "PATH";
}

std::optional<std::string> package_for_source(const AgentCommandSpec& spec, std::string_view source) {
  if (auto it = spec.sources.find(std::string(source)); it != spec.sources.end() && it->second.package) {
    return it->second.package;
  }
  // Only the npm-style sources borrow the package of another source.
  if (source != source_id::npm_global && source != source_id::bun_global && source != source_id::npm_managed) {
    return std::nullopt;
  }
  // Example: asked for bun_global, whose entry has no package, while npm_global has "pkg":
  // bun_global sorts first but has none, so "pkg" is returned.
  for (const auto& [id, entry] : spec.sources) {  // ascending source id
    if (entry.package) return entry.package;
  }
  return std::nullopt;
}

AgentCandidate candidate_for_entry(const AgentCommandSpec& spec, std::size_t position, const GatheredPath& entry,
                                   std::optional<std::string> version, std::string_view data_dir,
                                   Platform platform) {
  AgentCandidate c;
  c.path = path_text(entry.path);
  // Nothing when the path cannot be resolved (a broken link, a missing file); classification then
  // reads the path alone.
  c.realpath = canonicalize_to_string(entry.path);
  // The source is set first because the package, rank and label all read it.
  c.source = classify_source(c.path, c.realpath, data_dir, platform);
  c.package = package_for_source(spec, c.source);
  c.version = std::move(version);
  c.rank = candidate_rank(position, entry.on_path, c.source, c.path, c.realpath, platform);
  c.source_label = source_label_for_candidate(spec, c.source, c.path, c.realpath, platform);
  // Only the first merged entry, and only when PATH lists it, is the user's default.
  c.is_user_default = entry.on_path && position == 0;
  return c;
}

AgentDetection detection_from_candidates(std::vector<AgentCandidate> candidates) {
  // The stable sort keeps the gathered order among equal ranks.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const AgentCandidate& a, const AgentCandidate& b) { return a.rank < b.rank; });
  AgentDetection d;
  // Both fields get the same copy; when every copy is managed or bundled both stay empty.
  for (const auto& c : candidates) {
    if (!is_managed_or_bundled(c)) {
      d.default_candidate = c;
      d.system_selected = c;
      break;
    }
  }
  // Moved only after the loop, which still reads the vector.
  d.candidates = std::move(candidates);
  return d;
}

std::string path_text(const fs::path& path) { return unicode::decode_lossy(path.native()); }

std::optional<std::string> canonicalize_to_string(const fs::path& path) {
  std::error_code ec;
  // The error_code form turns a failed resolution into nothing instead of an exception.
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return path_text(resolved);
}

std::string normalize_path_key(const fs::path& path) {
  // Paths that cannot be resolved merge only when their text is equal.
  if (auto resolved = canonicalize_to_string(path)) return *resolved;
  return path_text(path);
}

std::vector<fs::path> dedupe_paths(const std::vector<fs::path>& paths) {
  std::vector<fs::path> out;
  std::unordered_set<std::string> seen;
  for (const auto& p : paths) {
    // insert reports a new key only once, so the first path with each key is kept.
    if (seen.insert(normalize_path_key(p)).second) out.push_back(p);
  }
  return out;
}

std::vector<GatheredPath> dedupe_agent_command_paths(const std::vector<GatheredPath>& entries) {
  std::vector<GatheredPath> out;
  std::unordered_map<std::string, std::size_t> index_of_key;
  for (const auto& entry : entries) {
    // The slot index is stored only for the first entry of a key and never overwritten.
    auto [it, inserted] = index_of_key.try_emplace(normalize_path_key(entry.path), out.size());
    if (inserted) {
      out.push_back(entry);
    } else {
      // A later duplicate can only turn on_path from false to true: /usr/bin/x off PATH and a link
      // to it on PATH become one entry in the first's place, on PATH.
      out[it->second].on_path = out[it->second].on_path || entry.on_path;
    }
  }
  return out;
}

}  // namespace common::agent_detection
