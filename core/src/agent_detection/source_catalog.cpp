#include "agent_detection/source_catalog.hpp"

#include "resources/agents.hpp"
#include "support/unicode.hpp"

namespace korvane_embedded {
std::string_view agent_sources_toml();
}

namespace common::agent_detection {

const std::optional<std::string>& PlatformCommand::for_platform(Platform platform) const {
  switch (platform) {
    case Platform::MacOS: return macos;
    case Platform::Windows: return windows;
    case Platform::Linux: return linux;
  }
  return linux;
}

std::string default_version_arg() { return "--version"; }

Result<void> read_value(const record::Value& v, PlatformCommand& out) {
  static const record::Shape shape{"PlatformCommand", {"macos", "linux", "windows"}};
  return record::Fields(v, shape)
      .optional("macos", out.macos)
      .optional("linux", out.linux)
      .optional("windows", out.windows)
      .finish();
}

Result<void> read_value(const record::Value& v, AgentSourceSpec& out) {
  static const record::Shape shape{"AgentSourceSpec", {"label", "package", "install", "upgrade"}};
  return record::Fields(v, shape)
      .optional("label", out.label)
      .optional("package", out.package)
      .optional("install", out.install)
      .optional("upgrade", out.upgrade)
      .finish();
}

Result<void> read_value(const record::Value& v, AgentCommandSpec& out) {
  static const record::Shape shape{"AgentCommandSpec", {"program", "version_arg", "sources"}};
  return record::Fields(v, shape)
      .required("program", out.program)
      .optional("version_arg", out.version_arg)
      .optional("sources", out.sources)
      .finish();
}

Result<void> read_value(const record::Value& v, AgentSourceCatalog& out) {
  static const record::Shape shape{"AgentSourceCatalog", {"agents"}};
  return record::Fields(v, shape).optional("agents", out.agents).finish();
}

Result<AgentSourceCatalog> parse_source_catalog(std::string_view text) {
  return record::read_toml<AgentSourceCatalog>(text).context("parse agent-sources.toml");
}

Result<AgentSourceCatalog> source_catalog() { return parse_source_catalog(korvane_embedded::agent_sources_toml()); }

Result<AgentCommandSpec> agent_command_spec(const AgentSourceCatalog& catalog, std::string_view agent_id,
                                            Platform platform) {
  if (auto it = catalog.agents.find(agent_id); it != catalog.agents.end()) return it->second;
  if (const resources::AgentDef* def = resources::agent_by_id(agent_id)) {
    const auto words = unicode::split_white_space(def->pty_command_for_current_platform(platform));
    AgentCommandSpec spec;
    spec.program = std::string(words.empty() ? agent_id : words.front());
    return spec;
  }
  return Error("agent '" + std::string(agent_id) + "' not found");
}

namespace {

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
  return source ? source->package : std::nullopt;
}

std::optional<std::string> source_package(std::string_view agent_id, std::string_view source_id) {
  auto catalog = source_catalog();
  if (!catalog) return std::nullopt;
  return source_package(*catalog, agent_id, source_id);
}

bool agent_uses_npm_install(const AgentSourceCatalog& catalog, std::string_view agent_id) {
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
  if (action == "install") return source->install.for_platform(platform);
  if (action == "upgrade") return source->upgrade.for_platform(platform);
  return std::nullopt;
}

std::optional<std::string> source_command_template(std::string_view agent_id, std::string_view source_id,
                                                   std::string_view action, Platform platform) {
  auto catalog = source_catalog();
  if (!catalog) return std::nullopt;
  return source_command_template(*catalog, agent_id, source_id, action, platform);
}

}  // namespace common::agent_detection
