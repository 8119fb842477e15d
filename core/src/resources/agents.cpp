#include "resources/agents.hpp"

#include "support/record_table.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "support/unicode.hpp"

namespace korvane_embedded {
std::string_view agents_catalog_json();
}

namespace common::resources {

Result<void> read_value(const record::Value& v, AgentDownloadUrls& out) {
  static const record::Table table{
      "AgentDownloadUrls",
      record::ArrayRules{.reject_extra = true},
      record::optional("macos_x64", &AgentDownloadUrls::macos_x64),
      record::optional("macos_aarch64", &AgentDownloadUrls::macos_aarch64),
      record::optional("windows_x64", &AgentDownloadUrls::windows_x64),
      record::optional("windows_arm64", &AgentDownloadUrls::windows_arm64)};
  return table.read(v, out);
}

Result<void> read_value(const record::Value& v, AgentInstallInfo& out) {
  static const record::Table table{
      "AgentInstallInfo",
      record::ArrayRules{.min_array = 1, .reject_extra = true},
      record::required("type", &AgentInstallInfo::type)};
  return table.read(v, out);
}

Result<void> read_value(const record::Value& v, AgentAcpConfig& out) {
  // The array form must reach `bin_name` (null allowed there).
  static const record::Table table{
      "AgentAcpConfig",
      record::ArrayRules{.min_array = 4, .reject_extra = true},
      record::required("program", &AgentAcpConfig::program),
      record::optional("args", &AgentAcpConfig::args),
      record::optional("npm_package", &AgentAcpConfig::npm_package),
      record::optional("bin_name", &AgentAcpConfig::bin_name),
      record::optional("install_cmd", &AgentAcpConfig::install_cmd)};
  return table.read(v, out);
}

Result<void> read_value(const record::Value& v, AgentPtyConfig& out) {
  static const record::Table table{
      "AgentPtyConfig",
      record::ArrayRules{.min_array = 1, .reject_extra = true},
      record::required("command", &AgentPtyConfig::command),
      record::optional("platform_commands", &AgentPtyConfig::platform_commands)};
  return table.read(v, out);
}

Result<void> read_value(const record::Value& v, AgentGlobalConfig& out) {
  static const record::Table table{
      "AgentGlobalConfig",
      record::ArrayRules{.min_array = 5, .reject_extra = true},
      record::required("settings_path", &AgentGlobalConfig::settings_path),
      record::optional("settings_path_legacy", &AgentGlobalConfig::settings_path_legacy),
      record::optional("settings_format", &AgentGlobalConfig::settings_format),
      record::required("mcp_key", &AgentGlobalConfig::mcp_key),
      record::required("mcp_entry", &AgentGlobalConfig::mcp_entry),
      record::optional("skill_dir", &AgentGlobalConfig::skill_dir),
      record::optional("project_skill_dir", &AgentGlobalConfig::project_skill_dir),
      record::optional("skill_filename", &AgentGlobalConfig::skill_filename)};
  return table.read(v, out);
}

Result<void> read_value(const record::Value& v, AgentDef& out) {
  static const record::Table table{
      "AgentDef",
      record::ArrayRules{.min_array = 10, .reject_extra = true},
      record::required("id", &AgentDef::id),
      record::required("display_name", &AgentDef::display_name),
      record::required("description", &AgentDef::description),
      record::optional("aliases", &AgentDef::aliases),
      record::optional("platforms", &AgentDef::platforms),
      record::optional("direct_only", &AgentDef::direct_only),
      record::optional("download_urls", &AgentDef::download_urls),
      record::optional("install", &AgentDef::install),
      record::required("acp", &AgentDef::acp),
      record::required("pty", &AgentDef::pty),
      record::optional("global_config", &AgentDef::global_config)};
  return table.read(v, out);
}

bool AgentDef::supports_current_platform(Platform platform) const {
  if (platforms.empty()) return true;
  const std::string_view name = platform_name(platform);
  for (const std::string& p : platforms)
    if (p == name) return true;
  return false;
}

const std::string& AgentDef::pty_command_for_current_platform(Platform platform) const {
  auto it = pty.platform_commands.find(platform_name(platform));
  return it != pty.platform_commands.end() ? it->second : pty.command;
}

Result<std::vector<AgentDef>> parse_agent_catalog(std::string_view text) {
  return record::read_json<std::vector<AgentDef>>(text).context("Failed to parse agents.json");
}

std::vector<AgentDef> parse_agent_catalog_or_abort(std::string_view text) {
  auto parsed = parse_agent_catalog(text);
  if (!parsed) {
    std::fprintf(stderr, "%s\n", parsed.error().full().c_str());
    std::fflush(stderr);
    std::abort();
  }
  return std::move(parsed).value();
}

const std::vector<AgentDef>& agents() {
  static std::once_flag once;
  static const std::vector<AgentDef>* list = nullptr;
  std::call_once(once, [] {
    // Never freed: lookups hand out references for the life of the process.
    list = new std::vector<AgentDef>(parse_agent_catalog_or_abort(korvane_embedded::agents_catalog_json()));
  });
  return *list;
}

const AgentDef* agent_by_id(const std::vector<AgentDef>& list, std::string_view id) {
  for (const AgentDef& a : list)
    if (a.id == id) return &a;
  return nullptr;
}

const AgentDef* agent_by_alias(const std::vector<AgentDef>& list, std::string_view name) {
  const std::string lowered = unicode::to_lower(unicode::trim(name));
  for (const AgentDef& a : list) {
    if (a.id == lowered) return &a;
    for (const std::string& alias : a.aliases)
      if (alias == lowered) return &a;
  }
  return nullptr;
}

const AgentDef* agent_by_id(std::string_view id) { return agent_by_id(agents(), id); }
const AgentDef* agent_by_alias(std::string_view name) { return agent_by_alias(agents(), name); }

std::vector<std::string> agent_ids() {
  std::vector<std::string> ids;
  ids.reserve(agents().size());
  for (const AgentDef& a : agents()) ids.push_back(a.id);
  return ids;
}

}  // namespace common::resources
