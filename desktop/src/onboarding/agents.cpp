/*
 * Turns the agent catalog into the summaries the onboarding page shows: list_agents keeps the
 * agents that support the given platform, agent_summary copies their display fields and picks the
 * platform's command and download link, and to_json writes them as JSON through a record table.
 * Two small helpers also serve onboarding: one takes the program out of a command line, the other
 * ends onboarding.
 */
#include "onboarding/agents.hpp"

#include "support/record_table.hpp"
#include "support/unicode.hpp"

namespace korvane_desktop::onboarding {

using common::Platform;
using common::resources::AgentDef;

nlohmann::ordered_json to_json(const AgentSummary& s) {
  // Static, so the table is built on the first call and reused by every later one.
  static const common::record::Table table{
      "AgentSummary",
      common::record::required("id", &AgentSummary::id),
      common::record::required("display_name", &AgentSummary::display_name),
      common::record::required("description", &AgentSummary::description),
      common::record::optional("install_type", &AgentSummary::install_type),
      common::record::required("pty_command", &AgentSummary::pty_command),
      common::record::required("direct_only", &AgentSummary::direct_only),
      common::record::optional("download_url", &AgentSummary::download_url)};
  return table.write(s);
}

nlohmann::ordered_json to_json(const std::vector<AgentSummary>& summaries) {
  return common::record::write_value(summaries);
}

AgentSummary agent_summary(const AgentDef& agent, Platform platform) {
  AgentSummary s;
  s.id = agent.id;
  s.display_name = agent.display_name;
  s.description = agent.description;
  // Without an install entry, install_type stays unset.
  if (agent.install) s.install_type = agent.install->type;
  s.pty_command = agent.pty_command_for_current_platform(platform);
  s.direct_only = agent.direct_only;
  // Every platform other than Windows, Linux included, gets the macOS x64 link.
  s.download_url = platform == Platform::Windows ? agent.download_urls.windows_x64 : agent.download_urls.macos_x64;
  return s;
}

std::vector<AgentSummary> list_agents(const std::vector<AgentDef>& catalog, Platform platform) {
  std::vector<AgentSummary> out;
  for (const AgentDef& agent : catalog) {
    if (agent.supports_current_platform(platform)) out.push_back(agent_summary(agent, platform));
  }
  return out;
}

std::vector<AgentSummary> list_agents(Platform platform) {
  return list_agents(common::resources::agents(), platform);
}

std::optional<std::string> program_from_command(std::string_view command_line) {
  const auto words = common::unicode::split_white_space(command_line);
  if (words.empty()) return std::nullopt;
  // Only the first word is used, with quote characters stripped from both ends: for
  // "\"/usr/bin/agent\" --flag" the result is /usr/bin/agent.
  std::string_view first = words.front();
  auto is_quote = [](char c) { return c == '"' || c == '\''; };
  while (!first.empty() && is_quote(first.front())) first.remove_prefix(1);
  while (!first.empty() && is_quote(first.back())) first.remove_suffix(1);
  // A word made only of quotes, such as "''", leaves nothing, so there is no program.
  if (first.empty()) return std::nullopt;
  return std::string(first);
}

nlohmann::ordered_json finish_onboarding(std::atomic<bool>* onboarding_active) {
  // A null flag is allowed and skipped; the answer is always JSON null.
  if (onboarding_active != nullptr) onboarding_active->store(false);
  return nullptr;
}

}  // namespace korvane_desktop::onboarding
