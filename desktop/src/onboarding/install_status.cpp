#include "onboarding/install_status.hpp"

#include "onboarding/agents.hpp"
#include "support/record_table.hpp"

#include <map>

namespace korvane_desktop::onboarding {

using common::runtime::Task;
using startkit::StartkitItemReport;
using startkit::StartkitItemStatus;

namespace {

std::string fill(std::string_view pattern, std::string_view value) {
  std::string out(pattern);
  const auto at = out.find("{}");
  if (at != std::string::npos) out.replace(at, 2, value);
  return out;
}

}  // namespace

StartkitItemReport detection_report(const common::resources::AgentDef& agent,
                                    const std::optional<common::agent_detection::AgentCandidate>& copy,
                                    common::Platform platform) {
  StartkitItemReport report;
  report.id = startkit::agent_tool_item_id(agent.id);
  report.label = agent.display_name;
  report.group = "agents";
  report.category = "agents";
  if (copy) {
    report.status = StartkitItemStatus::Ok;
    report.version = copy->version;
    report.path = copy->path;
    report.message = fill("已找到 {}", copy->source_label);
  } else {
    const std::string program =
        program_from_command(agent.pty_command_for_current_platform(platform)).value_or(agent.acp.program);
    report.status = StartkitItemStatus::Blocked;
    report.message = fill("没有找到 {}。请先安装它，然后重新检查。", program);
  }
  return report;
}

Task<StartkitItemReport> agent_install_report(common::resources::AgentDef agent, InstallStatusOptions options) {
  std::optional<common::agent_detection::AgentCandidate> copy;
  if (options.find_installed) {
    copy = co_await options.find_installed(agent.id);
  } else {
    copy = co_await configured_or_system_copy(agent.id);
  }
  co_return detection_report(agent, copy, options.platform);
}

Task<common::Result<std::vector<StartkitItemReport>>> agent_cli_reports(const nlohmann::ordered_json& /*settings*/,
                                                                       const startkit::StartkitChoices& choices,
                                                                       const std::vector<std::string>& agent_ids,
                                                                       InstallStatusOptions options) {
  KORVANE_CO_TRY(startkit::Manifest manifest, startkit::load_manifest(options.manifest_text));
  if (!options.scan_cli_reports) co_return common::Error("agent-tool scan is not available");
  KORVANE_CO_TRY(std::vector<StartkitItemReport> scanned,
                 co_await options.scan_cli_reports(manifest, agent_ids, choices));

  std::map<std::string, StartkitItemReport, std::less<>> by_id;
  for (StartkitItemReport& report : scanned) by_id.insert_or_assign(report.id, std::move(report));

  std::vector<StartkitItemReport> out;
  for (const std::string& id : agent_ids) {
    // A catalog agent's detection report joins the map as well, so an id
    // asked for again is detected once.
    const std::string report_id = startkit::agent_tool_item_id(id);
    if (const auto hit = by_id.find(report_id); hit != by_id.end()) {
      out.push_back(hit->second);
      continue;
    }
    const common::resources::AgentDef* agent = common::resources::agent_by_id(id);
    if (agent == nullptr) continue;
    StartkitItemReport report = co_await agent_install_report(*agent, options);
    out.push_back(by_id.insert_or_assign(report_id, std::move(report)).first->second);
  }
  co_return out;
}

Task<common::Result<std::vector<StartkitItemReport>>> scan_agent_install_status(nlohmann::ordered_json settings,
                                                                               startkit::StartkitChoices choices,
                                                                               InstallStatusOptions options) {
  const std::vector<std::string> ids = choices.agents;
  auto answer = co_await agent_cli_reports(settings, choices, ids, std::move(options));
  co_return answer;
}

nlohmann::ordered_json to_json(const std::vector<StartkitItemReport>& reports) {
  return common::record::write_value(reports);
}

}  // namespace korvane_desktop::onboarding
