// Stand-in for the agent source catalog's records until the catalog module
// lands; only the fields detection reads.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace common::agent_detection {

struct AgentSourceSpec {
  std::optional<std::string> label;
  std::optional<std::string> package;
};

struct AgentCommandSpec {
  std::string program;
  std::string version_arg = "--version";
  std::map<std::string, AgentSourceSpec> sources;
};

}  // namespace common::agent_detection
