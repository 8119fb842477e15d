#include "agent_detection/detection_json.hpp"

namespace common::agent_detection {

using nlohmann::ordered_json;

ordered_json candidate_to_json(const AgentCandidate& c) {
  ordered_json out = ordered_json::object();
  out["path"] = c.path;
  if (c.realpath) out["realpath"] = *c.realpath;
  if (c.version) out["version"] = *c.version;
  out["source"] = c.source;
  out["sourceLabel"] = c.source_label;
  out["rank"] = c.rank;
  out["isUserDefault"] = c.is_user_default;
  if (c.package) out["package"] = *c.package;
  return out;
}

namespace {
ordered_json optional_candidate_to_json(const std::optional<AgentCandidate>& c) {
  return c ? candidate_to_json(*c) : ordered_json(nullptr);
}
}  // namespace

ordered_json detection_to_json(const AgentDetection& d) {
  ordered_json out = ordered_json::object();
  out["default"] = optional_candidate_to_json(d.default_candidate);
  out["systemSelected"] = optional_candidate_to_json(d.system_selected);
  ordered_json candidates = ordered_json::array();
  for (const auto& c : d.candidates) candidates.push_back(candidate_to_json(c));
  out["candidates"] = std::move(candidates);
  return out;
}

ordered_json detection_file_to_json(const AgentDetectionFile& f) {
  ordered_json out = ordered_json::object();
  out["schemaVersion"] = f.schema_version;
  out["platform"] = f.platform;
  out["scannedAtUnixMs"] = f.scanned_at_unix_ms;
  ordered_json agents = ordered_json::object();
  for (const auto& [id, detection] : f.agents) agents[id] = detection_to_json(detection);
  out["agents"] = std::move(agents);
  return out;
}

std::string dump_compact(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace common::agent_detection
