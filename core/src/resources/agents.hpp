// The built-in agent catalog: the agents this program knows, parsed once from
// the JSON document compiled into it (agents.json beside this file).
//
//   for (const AgentDef& a : resources::AGENTS) ...
//   const AgentDef* a = resources::agent_by_alias("  Claude-App ");  // claude-desktop
//   a->pty_command_for_current_platform(Platform::Windows);          // "Start-Process Claude"
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/platform.hpp"
#include "support/record.hpp"
#include "support/result.hpp"

namespace common::resources {

// Download links of a desktop app; each may be absent.
struct AgentDownloadUrls {
  std::optional<std::string> macos_x64;
  std::optional<std::string> macos_aarch64;
  std::optional<std::string> windows_x64;
  std::optional<std::string> windows_arm64;
};

struct AgentInstallInfo {
  std::string type;  // "npm"
};

struct AgentAcpConfig {
  std::string program;  // empty for the desktop apps
  std::vector<std::string> args;
  std::optional<std::string> npm_package;
  std::optional<std::string> bin_name;
  std::optional<std::string> install_cmd;
};

struct AgentPtyConfig {
  std::string command;
  std::map<std::string, std::string, std::less<>> platform_commands;  // platform name -> command line
};

struct AgentGlobalConfig {
  std::string settings_path;
  std::optional<std::string> settings_path_legacy;
  std::optional<std::string> settings_format;
  std::string mcp_key;
  nlohmann::json mcp_entry;  // any value, null included
  std::optional<std::string> skill_dir;
  std::optional<std::string> project_skill_dir;
  std::optional<std::string> skill_filename;
};

struct AgentDef {
  std::string id;
  std::string display_name;
  std::string description;
  std::vector<std::string> aliases;
  std::vector<std::string> platforms;  // empty: every platform
  bool direct_only = false;            // a desktop app, opened but never installed
  AgentDownloadUrls download_urls;
  std::optional<AgentInstallInfo> install;
  AgentAcpConfig acp;
  AgentPtyConfig pty;
  std::optional<AgentGlobalConfig> global_config;

  // True when `platforms` is empty or names the platform.
  bool supports_current_platform(Platform platform = build_platform()) const;
  // The platform's entry of `pty.platform_commands`, else `pty.command`.
  const std::string& pty_command_for_current_platform(Platform platform = build_platform()) const;
};

Result<void> read_value(const record::Value& v, AgentDownloadUrls& out);
Result<void> read_value(const record::Value& v, AgentInstallInfo& out);
Result<void> read_value(const record::Value& v, AgentAcpConfig& out);
Result<void> read_value(const record::Value& v, AgentPtyConfig& out);
Result<void> read_value(const record::Value& v, AgentGlobalConfig& out);
Result<void> read_value(const record::Value& v, AgentDef& out);

// Reads a catalog document (a JSON array of entries). A fault carries the
// context "Failed to parse agents.json" over the reader's text.
Result<std::vector<AgentDef>> parse_agent_catalog(std::string_view text);

// Reads a catalog document that the program cannot run without: on a fault it
// writes "Failed to parse agents.json: <reader's text>" to standard error and
// stops the process.
std::vector<AgentDef> parse_agent_catalog_or_abort(std::string_view text);

// The parsed built-in catalog, in document order. The first use parses it
// (once, other threads wait); if it does not parse the program stops with
// "Failed to parse agents.json: <reader's text>".
const std::vector<AgentDef>& agents();

// `AGENTS`: the catalog as a range, `for (const AgentDef& a : AGENTS)`.
struct AgentList {
  auto begin() const { return agents().begin(); }
  auto end() const { return agents().end(); }
  std::size_t size() const { return agents().size(); }
  const AgentDef& operator[](std::size_t i) const { return agents()[i]; }
};
inline constexpr AgentList AGENTS{};

// The first entry whose id equals `id` byte for byte.
const AgentDef* agent_by_id(std::string_view id);
// The first entry whose id or one of whose aliases equals the name trimmed
// (Unicode white space) and lower-cased (full Unicode mapping).
const AgentDef* agent_by_alias(std::string_view name);
// The same lookups in a given list (for tests and callers with their own list).
const AgentDef* agent_by_id(const std::vector<AgentDef>& list, std::string_view id);
const AgentDef* agent_by_alias(const std::vector<AgentDef>& list, std::string_view name);

// The ids of all entries, in catalog order.
std::vector<std::string> agent_ids();

}  // namespace common::resources
