// The agent source catalog: for each agent whose command-line tool the
// program manages, the executable's name, its version argument and the
// sources it can be installed from. Parsed anew from the built-in TOML text
// (agent-sources.toml beside this file) on every call.
//
//   KORVANE_TRY(AgentSourceCatalog catalog, source_catalog());
//   KORVANE_TRY(AgentCommandSpec spec, agent_command_spec(catalog, "codex"));
//   source_package("codex", "npm_global");   // "@openai/codex"
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "support/platform.hpp"
#include "support/record.hpp"
#include "support/result.hpp"

namespace common::agent_detection {

// A command line per platform; each may be absent.
struct PlatformCommand {
  std::optional<std::string> macos;
  std::optional<std::string> linux;
  std::optional<std::string> windows;

  const std::optional<std::string>& for_platform(Platform platform) const;
};

// One install source of an agent's tool, keyed by a candidate source name
// ("npm_global", "bun_global").
struct AgentSourceSpec {
  std::optional<std::string> label;
  std::optional<std::string> package;
  PlatformCommand install;
  PlatformCommand upgrade;
};

std::string default_version_arg();  // "--version"

struct AgentCommandSpec {
  std::string program;
  std::string version_arg = default_version_arg();
  std::map<std::string, AgentSourceSpec, std::less<>> sources;
};

struct AgentSourceCatalog {
  std::map<std::string, AgentCommandSpec, std::less<>> agents;
};

Result<void> read_value(const record::Value& v, PlatformCommand& out);
Result<void> read_value(const record::Value& v, AgentSourceSpec& out);
Result<void> read_value(const record::Value& v, AgentCommandSpec& out);
Result<void> read_value(const record::Value& v, AgentSourceCatalog& out);

// Reads a catalog text; a fault carries the context "parse agent-sources.toml".
Result<AgentSourceCatalog> parse_source_catalog(std::string_view text);
// The built-in catalog.
Result<AgentSourceCatalog> source_catalog();

// The agent's entry, else one derived from the built-in agent catalog's
// terminal command for the platform (its first word, or the id itself, with
// "--version" and no sources), else "agent '<id>' not found".
Result<AgentCommandSpec> agent_command_spec(const AgentSourceCatalog& catalog, std::string_view agent_id,
                                            Platform platform = build_platform());

// The package a source installs. Absent on any miss, a parse fault included.
std::optional<std::string> source_package(const AgentSourceCatalog& catalog, std::string_view agent_id,
                                          std::string_view source_id);
std::optional<std::string> source_package(std::string_view agent_id, std::string_view source_id);

// True when the agent's "npm_global" source names a package.
bool agent_uses_npm_install(const AgentSourceCatalog& catalog, std::string_view agent_id);
bool agent_uses_npm_install(std::string_view agent_id);

// The source's "install" or "upgrade" command line for the platform, exactly
// as stored; absent for any other action, a missing entry or any miss (no
// fallback to another platform's entry).
std::optional<std::string> source_command_template(const AgentSourceCatalog& catalog, std::string_view agent_id,
                                                   std::string_view source_id, std::string_view action,
                                                   Platform platform = build_platform());
std::optional<std::string> source_command_template(std::string_view agent_id, std::string_view source_id,
                                                   std::string_view action, Platform platform = build_platform());

}  // namespace common::agent_detection
