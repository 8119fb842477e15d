// The copy of an agent's tool that the program reports and uses: the one the
// user configured, else the one a full scan of the agent picks.
//
//   auto copy = co_await configured_or_scanned_candidate(agent_id, machine, [](const AgentDetection& found) {
//     return found.system_selected_candidate();
//   });
#pragma once

#include "agent_detection/candidate.hpp"
#include "agent_detection/machine_scan.hpp"
#include "runtime/task.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace common::agent_detection {

// Which of a scan's copies is meant.
using CopyPick = std::function<std::optional<AgentCandidate>(const AgentDetection&)>;

// The copy the user configured, with its version; else `pick` on a full scan
// of the agent within `machine` (on a machine scan of its own when null). A
// scan that fails counts as nothing found. Never fails.
runtime::Task<std::optional<AgentCandidate>> configured_or_scanned_candidate(std::string agent_id,
                                                                              std::shared_ptr<MachineScan> machine,
                                                                              CopyPick pick);

}  // namespace common::agent_detection
