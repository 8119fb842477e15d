/*
 * Converts the detection records to and from JSON. Each record has one static record::Table, built
 * on first use, that both its writer and its reader go through, so its key names, key order, array
 * rules and presence rules are stated only once. The public writers forward to the tables' write.
 * The read_value overloads forward to the tables' read. parse_detection_file hands the whole text
 * to record::read_json for the file record.
 */
#include "agent_detection/detection_json.hpp"

#include "support/record_table.hpp"

namespace common::agent_detection {

namespace {

// One table per record, for its reader and its writer.
const auto& candidate_table() {
  static const record::Table table{
      "AgentCandidate",
      record::ArrayRules{.min_array = 7, .reject_extra = true},
      record::required("path", &AgentCandidate::path),
      record::optional("realpath", &AgentCandidate::realpath).left_out_when_absent(),
      record::optional("version", &AgentCandidate::version).left_out_when_absent(),
      record::required("source", &AgentCandidate::source),
      record::required("sourceLabel", &AgentCandidate::source_label),
      record::required("rank", &AgentCandidate::rank),
      record::required("isUserDefault", &AgentCandidate::is_user_default),
      record::optional("package", &AgentCandidate::package).left_out_when_absent()};
  return table;
}

const auto& detection_table() {
  static const record::Table table{
      "AgentDetection",
      record::ArrayRules{.reject_extra = true},
      record::optional("default", &AgentDetection::default_candidate),
      record::optional("systemSelected", &AgentDetection::system_selected),
      record::optional("selected", &AgentDetection::selected).never_written(),
      record::optional("candidates", &AgentDetection::candidates)};
  return table;
}

const auto& detection_file_table() {
  static const record::Table table{
      "AgentDetectionFile",
      record::ArrayRules{.min_array = 4, .reject_extra = true},
      record::required("schemaVersion", &AgentDetectionFile::schema_version),
      record::required("platform", &AgentDetectionFile::platform),
      record::required("scannedAtUnixMs", &AgentDetectionFile::scanned_at_unix_ms),
      record::required("agents", &AgentDetectionFile::agents)};
  return table;
}

}  // namespace

// The tables write a nested record through `to_json`.
static nlohmann::ordered_json to_json(const AgentCandidate& c) { return candidate_table().write(c); }
static nlohmann::ordered_json to_json(const AgentDetection& d) { return detection_table().write(d); }

nlohmann::ordered_json candidate_to_json(const AgentCandidate& c) { return to_json(c); }
nlohmann::ordered_json detection_to_json(const AgentDetection& d) { return to_json(d); }
nlohmann::ordered_json detection_file_to_json(const AgentDetectionFile& f) { return detection_file_table().write(f); }

Result<void> read_value(const record::Value& v, AgentCandidate& out) { return candidate_table().read(v, out); }
Result<void> read_value(const record::Value& v, AgentDetection& out) { return detection_table().read(v, out); }
Result<void> read_value(const record::Value& v, AgentDetectionFile& out) {
  return detection_file_table().read(v, out);
}

Result<AgentDetectionFile> parse_detection_file(std::string_view text) {
  return record::read_json<AgentDetectionFile>(text);
}

}  // namespace common::agent_detection
