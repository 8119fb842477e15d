// Agent detection's candidate for an installed copy of an agent's tool, as
// the tests' stand-ins for detection hand it out: the fields the reports
// read, the rest left empty.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "agent_detection/candidate.hpp"

namespace korvane_testing {

inline common::agent_detection::AgentCandidate agent_candidate(std::string path, std::optional<std::string> version,
                                                               std::string source, std::string source_label) {
  common::agent_detection::AgentCandidate copy;
  copy.path = std::move(path);
  copy.version = std::move(version);
  copy.source = std::move(source);
  copy.source_label = std::move(source_label);
  return copy;
}

}  // namespace korvane_testing
