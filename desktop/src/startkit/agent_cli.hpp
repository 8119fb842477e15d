// Agent command-line tool items ("agents.<agent id>.cli"): examined through
// agent detection, installed with npm (globally, or into the Startkit's
// managed directory), and examined again.
#pragma once

#include "runtime/task.hpp"
#include "startkit/item_scope.hpp"
#include "startkit/manifest.hpp"
#include "startkit/plan.hpp"
#include "startkit/report.hpp"
#include "startkit/services.hpp"
#include "support/platform.hpp"
#include "support/result.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvane_desktop::startkit {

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

// The same for the item's agent (its `agent_id`) with the scope's choices,
// services and platform.
common::runtime::Task<StartkitItemReport> scan_agent_cli_item(const StartkitItem& item, const ItemScope& scope);

// Check, install when missing, check again, for the item's agent. The
// choices, the cancel token and the progress callback come with the item's
// scope, and so does the rest: the services, the platform, and the paths,
// whose work directory holds the managed toolchain's dependencies directory
// (which must be safely ours). npm runs with its texts masked by the
// manifest's keys before they reach the progress callback or the report,
// against the registry of the download source the choices name. A copy found
// in npm's global bin folder, before or after an install, ends the item
// "ok" only once that folder is on the PATH of the user's login shells (the
// services' put_on_user_path; its failure is the item's error).
// Never fails: every failure is an "error" report with the failure's whole
// chain.
common::runtime::Task<common::Result<StartkitItemReport>> execute_agent_cli_item(const StartkitItem& item,
                                                                                 const ItemScope& scope);

// Checks several agents at once, one task per agent that has an item in the
// manifest ("agents.<id>.cli"); ids without one are left out. The reports
// come in the order of `agent_ids`, whichever task finishes first. Fails
// only when a task fails: the first failure ends the scan at once and
// cancels the tasks still running.
common::runtime::Task<common::Result<std::vector<StartkitItemReport>>> scan_agent_cli_reports(
    const Manifest& manifest, std::vector<std::string> agent_ids, StartkitChoices choices,
    std::shared_ptr<StartkitServices> services, common::Platform platform = common::build_platform());

}  // namespace korvane_desktop::startkit
