// The whole-machine detection document and the JSON forms of the detection
// records.
#pragma once

#include "agent_detection/candidate.hpp"
#include "support/record.hpp"
#include "support/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>

namespace common::agent_detection {

// One whole scan.
struct AgentDetectionFile {
  std::uint32_t schema_version = 1;
  std::string platform;
  std::uint64_t scanned_at_unix_ms = 0;
  std::map<std::string, AgentDetection> agents;  // ordered by id (byte order)

  friend bool operator==(const AgentDetectionFile&, const AgentDetectionFile&) = default;
};

// Writers: keys in their fixed order; an absent optional candidate field is
// left out, an absent `default`/`systemSelected` is null, `selected` is
// never written. Write the text with record::dump.
nlohmann::ordered_json candidate_to_json(const AgentCandidate& candidate);
nlohmann::ordered_json detection_to_json(const AgentDetection& detection);
nlohmann::ordered_json detection_file_to_json(const AgentDetectionFile& file);

// Readers: keys matched exactly, undeclared keys skipped, a key twice or a
// missing required key is an error; each record may also be an array of its
// values in field order.
Result<void> read_value(const record::Value& v, AgentCandidate& out);
Result<void> read_value(const record::Value& v, AgentDetection& out);
Result<void> read_value(const record::Value& v, AgentDetectionFile& out);

// Parses a whole detection document: one JSON value, nothing but white space
// after it.
Result<AgentDetectionFile> parse_detection_file(std::string_view text);

}  // namespace common::agent_detection
