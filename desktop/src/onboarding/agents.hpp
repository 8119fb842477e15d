// The agent list of the onboarding wizard and the end of onboarding.
#pragma once

#include "resources/agents.hpp"
#include "support/platform.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane_desktop::onboarding {

// One agent of the catalog as the front end sees it. Every key is always
// written (null when absent).
struct AgentSummary {
  std::string id;
  std::string display_name;
  std::string description;
  std::optional<std::string> install_type;  // `type` of the entry's install record
  std::string pty_command;                  // the terminal command for the platform
  bool direct_only = false;
  std::optional<std::string> download_url;  // the platform's x86-64 download link
};

// {"id","display_name","description","install_type","pty_command","direct_only","download_url"}
nlohmann::ordered_json to_json(const AgentSummary& summary);
nlohmann::ordered_json to_json(const std::vector<AgentSummary>& summaries);

// The entry as a summary for `platform`. The download link is the x86-64 one
// of the platform: `windows_x64` on Windows, `macos_x64` otherwise.
AgentSummary agent_summary(const common::resources::AgentDef& agent,
                           common::Platform platform = common::build_platform());

// The body of `list_agents`: the catalog entries that support the platform,
// in catalog order.
std::vector<AgentSummary> list_agents(common::Platform platform = common::build_platform());
std::vector<AgentSummary> list_agents(const std::vector<common::resources::AgentDef>& catalog,
                                      common::Platform platform = common::build_platform());

// The program a command line starts: its first word with every leading and
// trailing quote (" or ') removed; none when nothing is left.
std::optional<std::string> program_from_command(std::string_view command_line);

// The body of `finish_onboarding`: clears the shell's onboarding flag when
// there is one (null when the state is not registered). Answers null.
nlohmann::ordered_json finish_onboarding(std::atomic<bool>* onboarding_active);

}  // namespace korvane_desktop::onboarding
