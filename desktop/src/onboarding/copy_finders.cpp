#include "onboarding/copy_finders.hpp"

#include "agent_detection/candidate.hpp"
#include "agent_detection/configured_or_scanned.hpp"
#include "agent_detection/snapshot.hpp"

#include <utility>

namespace korvane_desktop::onboarding {

namespace detection = common::agent_detection;
using common::runtime::Task;

Task<std::optional<detection::AgentCandidate>> configured_or_system_copy(
    std::string agent_id, std::shared_ptr<detection::MachineScan> machine) {
  co_return co_await detection::configured_or_scanned_candidate(std::move(agent_id), std::move(machine),
                                                                 [](const detection::AgentDetection& found) {
                                                                   return found.system_selected_candidate();
                                                                 });
}

Task<std::optional<detection::AgentCandidate>> copy_for_toolchain_mode(std::string agent_id,
                                                                      common::config::ToolchainMode toolchain_mode,
                                                                      std::shared_ptr<detection::MachineScan> machine) {
  auto pick = [agent_id, toolchain_mode](const detection::AgentDetection& found) {
    return detection::preferred_startkit_candidate(agent_id, found, toolchain_mode);
  };
  std::optional<detection::AgentCandidate> candidate =
      co_await detection::configured_or_scanned_candidate(agent_id, std::move(machine), std::move(pick));
  if (!candidate) candidate = detection::startkit_candidate_for_mode(agent_id, toolchain_mode);
  co_return candidate;
}

}  // namespace korvane_desktop::onboarding
