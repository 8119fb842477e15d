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

Result<void> read_value(const record::Value& v, AgentCandidate& out) {
  static const record::Shape shape{
      "AgentCandidate",
      {"path", "realpath", "version", "source", "sourceLabel", "rank", "isUserDefault", "package"},
      7,
      true};
  return record::Fields(v, shape)
      .required("path", out.path)
      .optional("realpath", out.realpath)
      .optional("version", out.version)
      .required("source", out.source)
      .required("sourceLabel", out.source_label)
      .required("rank", out.rank)
      .required("isUserDefault", out.is_user_default)
      .optional("package", out.package)
      .finish();
}

Result<void> read_value(const record::Value& v, AgentDetection& out) {
  static const record::Shape shape{"AgentDetection", {"default", "systemSelected", "selected", "candidates"}, 0, true};
  return record::Fields(v, shape)
      .optional("default", out.default_candidate)
      .optional("systemSelected", out.system_selected)
      .optional("selected", out.selected)
      .optional("candidates", out.candidates)
      .finish();
}

Result<void> read_value(const record::Value& v, AgentDetectionFile& out) {
  static const record::Shape shape{
      "AgentDetectionFile", {"schemaVersion", "platform", "scannedAtUnixMs", "agents"}, 4, true};
  return record::Fields(v, shape)
      .required("schemaVersion", out.schema_version)
      .required("platform", out.platform)
      .required("scannedAtUnixMs", out.scanned_at_unix_ms)
      .required("agents", out.agents)
      .finish();
}

Result<AgentDetectionFile> parse_detection_file(std::string_view text) {
  return record::read_json<AgentDetectionFile>(text);
}

}  // namespace common::agent_detection
