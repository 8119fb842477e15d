/*
 * Finds one copy of an agent's tool: the configured copy with its version when there is one, else
 * a machine scan narrowed by the caller's pick.
 */
#include "agent_detection/configured_or_scanned.hpp"

#include "agent_detection/scan.hpp"
#include "agent_detection/snapshot.hpp"

#include <utility>

namespace common::agent_detection {

runtime::Task<std::optional<AgentCandidate>> configured_or_scanned_candidate(std::string agent_id,
                                                                              std::shared_ptr<MachineScan> machine,
                                                                              CopyPick pick) {
  if (auto configured = co_await configured_candidate_with_version(agent_id)) co_return configured;
  // agent_id is moved only here, after the configured lookup has finished; with no machine given a
  // fresh MachineScan is made.
  auto scan = scan_agent_by_id(std::move(agent_id), machine ? std::move(machine) : MachineScan::create());
  auto scanned = co_await std::move(scan);
  // A failed scan gives nothing without calling pick.
  if (!scanned) co_return std::nullopt;
  co_return pick(*scanned);
}

}  // namespace common::agent_detection
