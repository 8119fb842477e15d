// Whether each requested agent's command-line tool is installed, and where.
//
// An agent whose tool is an item of the Startkit manifest gets the
// installer's own item scan (all of them at once); any other agent of the
// catalog gets a report built here from agent detection. Answers come in
// request order; a repeated id repeats its report; an id that neither the
// manifest nor the catalog knows gets none.
#pragma once

#include "onboarding/copy_finders.hpp"
#include "resources/agents.hpp"
#include "runtime/task.hpp"
#include "startkit/manifest.hpp"
#include "startkit/plan.hpp"
#include "startkit/report.hpp"
#include "support/platform.hpp"
#include "support/result.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane_desktop::onboarding {

// The installer's scans of the agent-tool items for the requested ids, in
// request order (an id without an item is skipped).
using AgentCliReportsScan = std::function<common::runtime::Task<common::Result<std::vector<startkit::StartkitItemReport>>>(
    const startkit::Manifest& manifest, std::vector<std::string> agent_ids, startkit::StartkitChoices choices)>;

struct InstallStatusOptions {
  common::Platform platform = common::build_platform();
  std::string_view manifest_text = startkit::builtin_manifest_text();
  // The installer's agent-tool scans; required.
  AgentCliReportsScan scan_cli_reports;
  // Where a catalog agent's copy is found; agent detection when unset.
  CopyFinder find_installed;
};

// The report for an agent without a manifest item: "ok" with the copy's
// version, path and source label, or "blocked" naming the program to install.
startkit::StartkitItemReport detection_report(const common::resources::AgentDef& agent,
                                              const std::optional<common::agent_detection::AgentCandidate>& copy,
                                              common::Platform platform = common::build_platform());

// One catalog agent's detection report. Never fails.
common::runtime::Task<startkit::StartkitItemReport> agent_install_report(common::resources::AgentDef agent,
                                                                         InstallStatusOptions options);

// The reports for `agent_ids`. `settings` is not read. Fails with "parsing
// startkit/settings.toml" or the scan's own error.
common::runtime::Task<common::Result<std::vector<startkit::StartkitItemReport>>> agent_cli_reports(
    const nlohmann::ordered_json& settings, const startkit::StartkitChoices& choices, const std::vector<std::string>& agent_ids,
    InstallStatusOptions options);

// The body of `scan_agent_install_status`: the reports for `agents` of the
// choices.
common::runtime::Task<common::Result<std::vector<startkit::StartkitItemReport>>> scan_agent_install_status(
    nlohmann::ordered_json settings, startkit::StartkitChoices choices, InstallStatusOptions options);

nlohmann::ordered_json to_json(const std::vector<startkit::StartkitItemReport>& reports);

}  // namespace korvane_desktop::onboarding
