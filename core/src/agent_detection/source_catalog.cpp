/*
 * Parses the embedded agent-sources TOML into the catalog types, using one static record::Table
 * per struct to map TOML keys onto fields. It then answers lookups against the catalog: the
 * command spec for an agent, a source's package name, and the install or upgrade command template
 * for a platform. Each overload without a catalog parameter parses the embedded text again on
 * every call and turns a parse failure into an empty optional. agent_command_spec is the one
 * lookup that reaches beyond the catalog, to the built-in agent definitions.
 */
#include "agent_detection/source_catalog.hpp"

#include "support/record_table.hpp"

#include "resources/agents.hpp"
#include "support/unicode.hpp"

namespace korvane_embedded {
// Returns the embedded TOML text that source_catalog parses.
std::string_view agent_sources_toml();
}

namespace common::agent_detection {

const std::optional<std::string>& PlatformCommand::for_platform(Platform platform) const {
  switch (platform) {
    case Platform::MacOS: return macos;
    case Platform::Windows: return windows;
    case Platform::Linux: return linux;
  }
  // Reached only for a value outside the three enumerators, which then gets the Linux command.
  return linux;
}

std::string default_version_arg() { return "--version"; }

Result<void> read_value(const record::Value& v, PlatformCommand& out) {
  // Built once on first use; all three platform keys are optional, so a missing key leaves that
  // field empty.
  static const record::Table table{
      "PlatformCommand",
      record::optional("macos", &PlatformCommand::macos),
      record::optional("linux", &PlatformCommand::linux),
      record::optional("windows", &PlatformCommand::windows)};
  return table.read(v, out);
}

Result<void> read_value(const record::Value& v, AgentSourceSpec& out) {
  static const record::Table table{
      "AgentSourceSpec",
      record::optional("label", &AgentSourceSpec::label),
      record::optional("package", &AgentSourceSpec::package),
      record::optional("install", &AgentSourceSpec::install),
      record::optional("upgrade", &AgentSourceSpec::upgrade)};
  return table.read(v, out);
}

Result<void> read_value(const record::Value& v, AgentCommandSpec& out) {
  static const record::Table table{
      "AgentCommandSpec",
      record::required("program", &AgentCommandSpec::program),
      record::optional("version_arg", &AgentCommandSpec::version_arg),
      record::optional("sources", &AgentCommandSpec::sources)};
  return table.read(v, out);
}

Result<void> read_value(const record::Value& v, AgentSourceCatalog& out) {
  // Without an agents table the catalog parses as empty, and every spec lookup then falls back to
  // the agent definitions.
  static const record::Table table{
      "AgentSourceCatalog",
      record::optional("agents", &AgentSourceCatalog::agents)};
  return table.read(v, out);
}

Result<AgentSourceCatalog> parse_source_catalog(std::string_view text) {
  // The context names the file on any parse error so callers can tell where it came from.
  return record::read_toml<AgentSourceCatalog>(text).context("parse agent-sources.toml");
}

Result<AgentSourceCatalog> source_catalog() { return parse_source_catalog(korvane_embedded::agent_sources_toml()); }

Result<AgentCommandSpec> agent_command_spec(const AgentSourceCatalog& catalog, std::string_view agent_id,
                                            Platform platform) {
  // A catalog entry is returned as is and takes precedence; the platform argument plays no part
  // for it.
  if (auto it = catalog.agents.find(agent_id); it != catalog.agents.end()) return it->second;
  if (const resources::AgentDef* def = resources::agent_by_id(agent_id)) {
    // The fallback splits the platform's PTY command on white space and keeps its first word, so
    // "tool --flag" gives program "tool"; an empty command gives the agent id itself.
    const auto words = unicode::split_white_space(def->pty_command_for_current_platform(platform));
    AgentCommandSpec spec;
    // version_arg and sources keep their defaults in this fallback spec.
    spec.program = std::string(words.empty() ? agent_id : words.front());
    return spec;
  }
  // Only reached when neither the catalog nor the agent definitions know the id.
  return Error("agent '" + std::string(agent_id) + "' not found");
}

namespace {

// The returned pointer points into the catalog and is valid only while that catalog lives.
const AgentSourceSpec* find_source(const AgentSourceCatalog& catalog, std::string_view agent_id,
                                   std::string_view source_id) {
  auto agent = catalog.agents.find(agent_id);
  if (agent == catalog.agents.end()) return nullptr;
  auto source = agent->second.sources.find(source_id);
  return source == agent->second.sources.end() ? nullptr : &source->second;
}

}  // namespace

std::optional<std::string> source_package(const AgentSourceCatalog& catalog, std::string_view agent_id,
                                          std::string_view source_id) {
  const AgentSourceSpec* source = find_source(catalog, agent_id, source_id);
  // A source without a package key gives the same nothing as an unknown agent or source.
  return source ? source->package : std::nullopt;
}

std::optional<std::string> source_package(std::string_view agent_id, std::string_view source_id) {
  auto catalog = source_catalog();
  if (!catalog) return std::nullopt;
  return source_package(*catalog, agent_id, source_id);
}

bool agent_uses_npm_install(const AgentSourceCatalog& catalog, std::string_view agent_id) {
  // Decided only by an "npm_global" source carrying a package; such a source without one counts as
  // false.
  return source_package(catalog, agent_id, "npm_global").has_value();
}

bool agent_uses_npm_install(std::string_view agent_id) {
  return source_package(agent_id, "npm_global").has_value();
}

std::optional<std::string> source_command_template(const AgentSourceCatalog& catalog, std::string_view agent_id,
                                                   std::string_view source_id, std::string_view action,
                                                   Platform platform) {
  const AgentSourceSpec* source = find_source(catalog, agent_id, source_id);
  if (!source) return std::nullopt;
  // The action is compared exactly; any other text yields nothing, and a known action may still
  // yield nothing when no template is set for the platform.
  if (action == "install") return source->install.for_platform(platform);
  if (action == "upgrade") return source->upgrade.for_platform(platform);
  return std::nullopt;
}

std::optional<std::string> source_command_template(std::string_view agent_id, std::string_view source_id,
                                                   std::string_view action, Platform platform) {
  auto catalog = source_catalog();
  if (!catalog) return std::nullopt;
  // A parse failure here is indistinguishable from an absent template.
  return source_command_template(*catalog, agent_id, source_id, action, platform);
}

}  // namespace common::agent_detection
