#include "agent_detection/detection_json.hpp"

#include "support/record_table.hpp"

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

Result<void> read_value(const record::Value& v, AgentCandidate& out) {
  static const record::Table table{
      "AgentCandidate",
      record::ArrayRules{.min_array = 7, .reject_extra = true},
      record::required("path", &AgentCandidate::path),
      record::optional("realpath", &AgentCandidate::realpath),
      record::optional("version", &AgentCandidate::version),
      record::required("source", &AgentCandidate::source),
      record::required("sourceLabel", &AgentCandidate::source_label),
      record::required("rank", &AgentCandidate::rank),
      record::required("isUserDefault", &AgentCandidate::is_user_default),
      record::optional("package", &AgentCandidate::package)};
  return table.read(v, out);
}

Result<void> read_value(const record::Value& v, AgentDetection& out) {
  static const record::Table table{
      "AgentDetection",
      record::ArrayRules{.reject_extra = true},
      record::optional("default", &AgentDetection::default_candidate),
      record::optional("systemSelected", &AgentDetection::system_selected),
      record::optional("selected", &AgentDetection::selected),
      record::optional("candidates", &AgentDetection::candidates)};
  return table.read(v, out);
}

Result<void> read_value(const record::Value& v, AgentDetectionFile& out) {
  static const record::Table table{
      "AgentDetectionFile",
      record::ArrayRules{.min_array = 4, .reject_extra = true},
      record::required("schemaVersion", &AgentDetectionFile::schema_version),
      record::required("platform", &AgentDetectionFile::platform),
      record::required("scannedAtUnixMs", &AgentDetectionFile::scanned_at_unix_ms),
      record::required("agents", &AgentDetectionFile::agents)};
  return table.read(v, out);
}

Result<AgentDetectionFile> parse_detection_file(std::string_view text) {
  return record::read_json<AgentDetectionFile>(text);
}

}  // namespace common::agent_detection
