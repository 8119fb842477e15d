/*
 * Reads the detection snapshot file from the data directory and answers per-agent lookups against
 * it: the candidate for a given path, the preferred startkit candidate for a toolchain mode, and
 * the candidate for the executable the user configured. Every lookup reads the file afresh through
 * read_detected_agents, so nothing is cached between calls. Each failure along the way (untrusted
 * data directory, refused or unreadable file, invalid UTF-8, parse failure, unknown agent) yields
 * an empty optional rather than an error. configured_candidate_with_version tries the snapshot
 * first, then the stored preference, and finally a live version probe.
 */
#include "agent_detection/snapshot.hpp"

#include "config/config.hpp"
#include "agent_detection/source_catalog.hpp"
#include "logging/logging.hpp"
#include "support/files.hpp"
#include "support/unicode.hpp"

namespace common::agent_detection {

namespace fs = std::filesystem;

fs::path detected_agents_path() { return config::data_dir() / "agents.detected.json"; }

std::optional<AgentDetectionFile> read_detected_agents() {
  if (!config::data_dir_trusted()) return std::nullopt;  // a shared /tmp fallback someone else may have written
  files::FileRead read = files::read_file(detected_agents_path());
  // A refused read is the only failure that is logged; a missing file or a parse failure drops
  // through silently below.
  if (read.refused()) {
    logging::warn("common::agent_detection", "[detect] agents.detected.json is not usable: {} - ignoring it",
                  read.reason);
    return std::nullopt;
  }
  if (!read.ok() || !unicode::is_valid_utf8(read.bytes)) return std::nullopt;
  auto parsed = parse_detection_file(read.bytes);
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

std::optional<AgentCandidate> candidate_for_path(const AgentDetection& detection, const fs::path& path) {
  const std::string key = normalize_path_key(path);
  for (const auto& c : detection.candidates) {
    // The candidate's realpath is used when it has one, so such a candidate is matched on its
    // realpath only, never on its path.
    if (c.realpath.value_or(c.path) == key) return c;
  }
  return std::nullopt;
}

std::optional<AgentCandidate> configured_candidate_from_detection(std::string_view agent_id, const fs::path& path) {
  auto snapshot = read_detected_agents();
  if (!snapshot) return std::nullopt;
  const auto it = snapshot->agents.find(std::string(agent_id));
  if (it == snapshot->agents.end()) return std::nullopt;
  return candidate_for_path(it->second, path);
}

AgentCandidate candidate_from_executable_preference(const agent_state::AgentExecutablePreference& preference) {
  AgentCandidate c;
  c.path = unicode::decode_lossy(preference.path);
  // The preference's own realpath wins; only when it has none is the path canonicalized now, which
  // touches the file system.
  c.realpath = preference.realpath ? preference.realpath : canonicalize_to_string(fs::path(preference.path));
  c.version = preference.version;
  c.source = preference.source;
  c.source_label = preference.source_label;
  c.rank = preference.rank;
  c.is_user_default = true;
  c.package = preference.package;
  return c;
}

std::optional<AgentCandidate> startkit_candidate_for_mode(std::string_view agent_id,
                                                          config::ToolchainMode toolchain_mode) {
  auto snapshot = read_detected_agents();
  if (!snapshot) return std::nullopt;
  const auto it = snapshot->agents.find(std::string(agent_id));
  if (it == snapshot->agents.end()) return std::nullopt;
  return preferred_startkit_candidate(agent_id, it->second, toolchain_mode);
}

std::optional<AgentCandidate> startkit_candidate_for_mode(std::string_view agent_id, std::string_view toolchain_mode) {
  return startkit_candidate_for_mode(agent_id, config::ToolchainMode::from_choice(toolchain_mode));
}

runtime::Task<std::optional<AgentCandidate>> configured_candidate_with_version(std::string agent_id,
                                                                               std::chrono::milliseconds version_limit) {
  // The preferences are read fresh on every call, like the snapshot.
  auto preference = agent_state::resolve_agent_executable(agent_state::read_prefs(), agent_id);
  if (!preference) co_return std::nullopt;
  std::error_code ec;
  // With the error_code overload a failed stat counts as not a regular file instead of throwing.
  if (!fs::is_regular_file(fs::path(preference->path), ec)) co_return std::nullopt;
  // The snapshot's candidate is returned as stored, so is_user_default is not forced true on it as
  // it is on the preference-built one.
  if (auto stored = configured_candidate_from_detection(agent_id, preference->path)) co_return stored;

  auto candidate = candidate_from_executable_preference(*preference);
  // A version already recorded in the preference skips both the catalog lookup and the probe.
  if (candidate.version) co_return candidate;
  auto catalog = source_catalog();
  if (!catalog) co_return std::nullopt;
  auto spec = agent_command_spec(*catalog, agent_id);
  if (!spec) co_return std::nullopt;
  // A probe that yields nothing still returns the candidate, just without a version.
  candidate.version = co_await command_version(preference->path, spec->version_arg, version_limit);
  co_return candidate;
}

}  // namespace common::agent_detection
