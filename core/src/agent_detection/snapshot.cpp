#include "agent_detection/snapshot.hpp"

#include "agent_detection/pending_home.hpp"
#include "support/file_text.hpp"
#include "support/unicode.hpp"

namespace common::agent_detection {

namespace fs = std::filesystem;

fs::path detected_agents_path() { return detail::data_dir() / "agents.detected.json"; }

std::optional<AgentDetectionFile> read_detected_agents() {
  auto text = read_file_text(detected_agents_path());
  if (!text || !unicode::is_valid_utf8(*text)) return std::nullopt;
  auto parsed = parse_detection_file(*text);
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

std::optional<AgentCandidate> candidate_for_path(const AgentDetection& detection, const fs::path& path) {
  const std::string key = normalize_path_key(path);
  for (const auto& c : detection.candidates) {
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
  c.realpath = preference.realpath ? preference.realpath : canonicalize_to_string(fs::path(preference.path));
  c.version = preference.version;
  c.source = preference.source;
  c.source_label = preference.source_label;
  c.rank = preference.rank;
  c.is_user_default = true;
  c.package = preference.package;
  return c;
}

}  // namespace common::agent_detection
