#include "onboarding/installed_copy.hpp"

#include "agent_detection/candidate.hpp"
#include "agent_detection/scan.hpp"
#include "agent_detection/snapshot.hpp"

namespace korvane_desktop::onboarding {

namespace detection = common::agent_detection;
using common::runtime::Task;

Task<std::optional<detection::AgentCandidate>> configured_or_system_copy(
    std::string agent_id, std::shared_ptr<detection::MachineScan> machine) {
  std::optional<detection::AgentCandidate> candidate = co_await detection::configured_candidate_with_version(agent_id);
  if (!candidate) {
    auto scan = detection::scan_agent_by_id(agent_id, machine ? std::move(machine) : detection::MachineScan::create());
    auto scanned = co_await std::move(scan);
    if (scanned) candidate = scanned->system_selected_candidate();
  }
  co_return candidate;
}

Task<std::optional<detection::AgentCandidate>> copy_for_toolchain_mode(std::string agent_id, std::string toolchain_mode,
                                                                      std::shared_ptr<detection::MachineScan> machine) {
  std::optional<detection::AgentCandidate> candidate = co_await detection::configured_candidate_with_version(agent_id);
  if (!candidate) {
    auto scan = detection::scan_agent_by_id(agent_id, machine ? std::move(machine) : detection::MachineScan::create());
    auto scanned = co_await std::move(scan);
    if (scanned) candidate = detection::preferred_startkit_candidate(agent_id, *scanned, toolchain_mode);
  }
  if (!candidate) candidate = detection::startkit_candidate_for_mode(agent_id, toolchain_mode);
  co_return candidate;
}

}  // namespace korvane_desktop::onboarding
