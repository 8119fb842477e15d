// Where the checks find the installed copy of an agent's command-line tool
// that they report on (agent detection's candidate; a check reads its path,
// version, source and source label). The finders are values so that tests
// can stand in for agent detection.
#pragma once

#include "agent_detection/candidate.hpp"
#include "agent_detection/machine_scan.hpp"
#include "config/config.hpp"
#include "runtime/task.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace korvane_desktop::onboarding {

// The copy the install status reports for an agent without a Startkit item.
using CopyFinder =
    std::function<common::runtime::Task<std::optional<common::agent_detection::AgentCandidate>>(std::string agent_id)>;
// The copy the update check looks at, for a toolchain mode.
using CopyForModeFinder = std::function<common::runtime::Task<
    std::optional<common::agent_detection::AgentCandidate>>(std::string agent_id,
                                                            common::config::ToolchainMode toolchain_mode)>;

// The copy the user configured, else the system-selected copy of a full scan
// (within `machine` when given, else on a machine scan of its own).
common::runtime::Task<std::optional<common::agent_detection::AgentCandidate>> configured_or_system_copy(
    std::string agent_id, std::shared_ptr<common::agent_detection::MachineScan> machine = nullptr);
// The copy the user configured, else the scan's copy for the toolchain mode
// (within `machine` when given, else on a machine scan of its own), else the
// detection snapshot's copy for the mode.
common::runtime::Task<std::optional<common::agent_detection::AgentCandidate>> copy_for_toolchain_mode(
    std::string agent_id, common::config::ToolchainMode toolchain_mode,
    std::shared_ptr<common::agent_detection::MachineScan> machine = nullptr);

}  // namespace korvane_desktop::onboarding
