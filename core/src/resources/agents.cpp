#include "resources/agents.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "support/unicode.hpp"

namespace korvane_embedded {
std::string_view agents_catalog_json();
}

namespace common::resources {

Result<void> read_value(const record::Value& v, AgentDownloadUrls& out) {
  static const record::Shape shape{
      "AgentDownloadUrls", {"macos_x64", "macos_aarch64", "windows_x64", "windows_arm64"}, 0, true};
  return record::Fields(v, shape)
      .optional("macos_x64", out.macos_x64)
      .optional("macos_aarch64", out.macos_aarch64)
      .optional("windows_x64", out.windows_x64)
      .optional("windows_arm64", out.windows_arm64)
      .finish();
}

Result<void> read_value(const record::Value& v, AgentInstallInfo& out) {
  static const record::Shape shape{"AgentInstallInfo", {"type"}, 1, true};
  return record::Fields(v, shape).required("type", out.type).finish();
}

Result<void> read_value(const record::Value& v, AgentAcpConfig& out) {
  // The array form must reach `bin_name` (null allowed there).
  static const record::Shape shape{
      "AgentAcpConfig", {"program", "args", "npm_package", "bin_name", "install_cmd"}, 4, true};
  return record::Fields(v, shape)
      .required("program", out.program)
      .optional("args", out.args)
      .optional("npm_package", out.npm_package)
      .optional("bin_name", out.bin_name)
      .optional("install_cmd", out.install_cmd)
      .finish();
}

Result<void> read_value(const record::Value& v, AgentPtyConfig& out) {
  static const record::Shape shape{"AgentPtyConfig", {"command", "platform_commands"}, 1, true};
  return record::Fields(v, shape)
      .required("command", out.command)
      .optional("platform_commands", out.platform_commands)
      .finish();
}

Result<void> read_value(const record::Value& v, AgentGlobalConfig& out) {
  static const record::Shape shape{"AgentGlobalConfig",
                                   {"settings_path", "settings_path_legacy", "settings_format", "mcp_key",
                                    "mcp_entry", "skill_dir", "project_skill_dir", "skill_filename"},
                                   5,
                                   true};
  return record::Fields(v, shape)
      .required("settings_path", out.settings_path)
      .optional("settings_path_legacy", out.settings_path_legacy)
      .optional("settings_format", out.settings_format)
      .required("mcp_key", out.mcp_key)
      .required("mcp_entry", out.mcp_entry)
      .optional("skill_dir", out.skill_dir)
      .optional("project_skill_dir", out.project_skill_dir)
      .optional("skill_filename", out.skill_filename)
      .finish();
}

Result<void> read_value(const record::Value& v, AgentDef& out) {
  static const record::Shape shape{"AgentDef",
                                   {"id", "display_name", "description", "aliases", "platforms", "direct_only",
                                    "download_urls", "install", "acp", "pty", "global_config"},
                                   10,
                                   true};
  return record::Fields(v, shape)
      .required("id", out.id)
      .required("display_name", out.display_name)
      .required("description", out.description)
      .optional("aliases", out.aliases)
      .optional("platforms", out.platforms)
      .optional("direct_only", out.direct_only)
      .optional("download_urls", out.download_urls)
      .optional("install", out.install)
      .required("acp", out.acp)
      .required("pty", out.pty)
      .optional("global_config", out.global_config)
      .finish();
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
