// The whole-machine detection document and the JSON forms of the detection
// records.
#pragma once

#include "agent_detection/candidate.hpp"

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
// never written.
nlohmann::ordered_json candidate_to_json(const AgentCandidate& candidate);
nlohmann::ordered_json detection_to_json(const AgentDetection& detection);
nlohmann::ordered_json detection_file_to_json(const AgentDetectionFile& file);

// Compact text (no blanks or line breaks), invalid UTF-8 replaced.
std::string dump_compact(const nlohmann::ordered_json& value);

}  // namespace common::agent_detection
