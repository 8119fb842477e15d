// Agent command-line tool items ("agents.<agent id>.cli"): examined through
// agent detection, installed with npm (globally, or into the Startkit's
// managed directory), and examined again.
#pragma once

#include "runtime/runtime.hpp"
#include "startkit/manifest.hpp"
#include "startkit/plan.hpp"
#include "startkit/report.hpp"
#include "startkit/script_runner.hpp"
#include "startkit/services.hpp"
#include "support/platform.hpp"
#include "support/result.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane_desktop::startkit {

// Reports a step of an item's work while it runs: the item, a status and an
// optional message.
using ItemProgress = std::function<void(const StartkitItem&, StartkitItemStatus, std::optional<std::string>)>;
// Tells `progress`, when there is one, that the item is "running" with this
// message.
void report_running(const ItemProgress* progress, const StartkitItem& item, std::string message);

// Sets `actions` to ["manual"], `manualCommand` to the agent's "native"
// install command for the platform (absent when the catalog has none) and
// removes `manualUrl`. Status and message stay.
StartkitItemReport apply_agent_manual_guidance(StartkitItemReport report, std::string_view agent_id,
                                               common::Platform platform = common::build_platform());

// The check of one agent-tool item: the user's configured executable first,
// else agent detection's pick for the toolchain mode. Never fails.
common::runtime::Task<StartkitItemReport> scan_agent_cli_item(const StartkitItem& item, std::string agent_id,
                                                              const StartkitChoices& choices,
                                                              StartkitServices& services,
                                                              common::Platform platform = common::build_platform());

// Check, install when missing, check again. Under the managed toolchain the
// package goes into the managed dependencies directory below `temp_base`,
// which must be safely ours. npm runs as `npm` says: its output lines and
// failure texts masked before they reach `progress` or the report, against
// the chosen registry. Never fails: every failure is an "error" report.
common::runtime::Task<StartkitItemReport> execute_agent_cli_item(const StartkitItem& item, std::string agent_id,
                                                                 const StartkitChoices& choices,
                                                                 common::runtime::CancelToken cancel,
                                                                 const ItemProgress* progress, NpmOptions npm,
                                                                 StartkitServices& services,
                                                                 const std::filesystem::path& temp_base,
                                                                 common::Platform platform = common::build_platform());

// Checks several agents at once, one task per agent that has an item in the
// manifest ("agents.<id>.cli"); ids without one are left out. The reports
// come in the order of `agent_ids`, whichever task finishes first. Fails
// only when a task fails: the first failure ends the scan at once and
// cancels the tasks still running.
common::runtime::Task<common::Result<std::vector<StartkitItemReport>>> scan_agent_cli_reports(
    const Manifest& manifest, std::vector<std::string> agent_ids, StartkitChoices choices,
    std::shared_ptr<StartkitServices> services, common::Platform platform = common::build_platform());

}  // namespace korvane_desktop::startkit
