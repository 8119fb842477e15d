#include "agent_state/prefs.hpp"

#include "config/config.hpp"
#include "logging/logging.hpp"
#include "resources/agents.hpp"
#include "support/files.hpp"
#include "support/record.hpp"
#include "support/unicode.hpp"


namespace common::profiles::catalog {

Result<void> read_value(const record::Value& v, ContentCapabilities& out) {
  static const record::Shape shape{"ContentCapabilities", {"image_input", "file_input"}, 0, true};
  return record::Fields(v, shape)
      .optional("image_input", out.image_input)
      .optional("file_input", out.file_input)
      .finish();
}

}  // namespace common::profiles::catalog

namespace common::agent_state {

std::string_view manual_executable_source() { return "manual_path"; }
std::string_view manual_executable_source_label() { return "Manual path"; }

AgentExecutablePreference AgentExecutablePreference::manual(std::string path) {
  AgentExecutablePreference p;
  p.path = std::move(path);
  return p;
}

Result<void> read_value(const record::Value& v, AgentExecutablePreference& out) {
  static const record::Shape shape{
      "AgentExecutablePreference", {"path", "realpath", "version", "source", "sourceLabel", "rank", "package"}, 1,
      true};
  return record::Fields(v, shape)
      .required("path", out.path)
      .optional("realpath", out.realpath)
      .optional("version", out.version)
      .optional("source", out.source)
      .optional("sourceLabel", out.source_label)
      .optional("rank", out.rank)
      .optional("package", out.package)
      .finish();
}

Result<void> read_value(const record::Value& v, AgentLaunchArgs& out) {
  static const record::Shape shape{"AgentLaunchArgs", {"terminal", "acp"}, 0, true};
  return record::Fields(v, shape).optional("terminal", out.terminal).optional("acp", out.acp).finish();
}

Result<void> read_value(const record::Value& v, AgentLaunchPreference& out) {
  static const record::Shape shape{
      "AgentLaunchPreference", {"profileId", "workspace", "executable", "executablePath", "launchArgs"}, 0, true};
  return record::Fields(v, shape)
      .optional("profileId", out.profile_id)
      .optional("workspace", out.workspace)
      .optional("executable", out.executable)
      .optional("executablePath", out.executable_path)
      .optional("launchArgs", out.launch_args)
      .finish();
}

Result<void> read_value(const record::Value& v, ProfileBridgeModelPreference& out) {
  static const record::Shape shape{
      "ProfileBridgeModelPreference", {"upstreamModel", "fakeModelId", "capabilities"}, 0, true};
  return record::Fields(v, shape)
      .optional("upstreamModel", out.upstream_model)
      .optional("fakeModelId", out.fake_model_id)
      .optional("capabilities", out.capabilities)
      .finish();
}

Result<void> read_value(const record::Value& v, ProfileBridgePreference& out) {
  static const record::Shape shape{
      "ProfileBridgePreference",
      {"enabled", "targetApiType", "upstreamModel", "fakeModelId", "models", "headers"},
      0,
      true};
  return record::Fields(v, shape)
      .optional("enabled", out.enabled)
      .optional("targetApiType", out.target_api_type)
      .optional("upstreamModel", out.upstream_model)
      .optional("fakeModelId", out.fake_model_id)
      .optional("models", out.models)
      .optional("headers", out.headers)
      .finish();
}

Result<void> read_value(const record::Value& v, ProfileConnectionPreference& out) {
  static const record::Shape shape{"ProfileConnectionPreference", {"selectedApiType", "bridge"}, 0, true};
  if (!v.is_object()) {
    return record::Fields(v, shape)
        .optional("selectedApiType", out.selected_api_type)
        .optional("bridge", out.bridge)
        .finish();
  }
  // "proxy" is another name for "bridge": together they are one key given twice.
  const record::Value* bridge = nullptr;
  for (const auto& m : v.members) {
    if (m.key != "bridge" && m.key != "proxy") continue;
    if (bridge != nullptr) return record::fault(m.value, "duplicate field `bridge`");
    bridge = &m.value;
  }
  KORVANE_TRY_VOID(record::Fields(v, shape).optional("selectedApiType", out.selected_api_type).finish());
  if (bridge != nullptr) return read_value(*bridge, out.bridge);
  return ok();
}

Result<void> read_value(const record::Value& v, AgentsPrefsFile& out) {
  static const record::Shape shape{
      "AgentsPrefsFile", {"selectedAgent", "defaultAgent", "defaultProfileId", "agents", "profileConnections"}, 0,
      true};
  return record::Fields(v, shape)
      .optional("selectedAgent", out.selected_agent)
      .optional("defaultAgent", out.default_agent)
      .optional("defaultProfileId", out.default_profile_id)
      .optional("agents", out.agents)
      .optional("profileConnections", out.profile_connections)
      .finish();
}

std::filesystem::path prefs_path() { return config::data_dir() / "agents.json"; }

Result<AgentsPrefsFile> parse_prefs(std::string_view text) { return record::read_json<AgentsPrefsFile>(text); }

AgentsPrefsFile read_prefs() {
  if (!config::data_dir_trusted()) return {};  // a shared /tmp fallback someone else may have written
  auto text = files::read_bytes(prefs_path());
  if (!text || !unicode::is_valid_utf8(*text)) return {};
  auto parsed = parse_prefs(*text);
  if (!parsed) {
    // The reader's messages name the fault and its line and column, never a
    // value from the file (its headers may hold API keys).
    logging::warn("common::agent_state", "[launcher] agents.json parse error: {} - using default",
                  parsed.error().full());
    return {};
  }
  return std::move(parsed).value();
}

std::optional<AgentExecutablePreference> resolve_agent_executable(const AgentsPrefsFile& prefs,
                                                                  std::string_view agent_id) {
  std::string key(agent_id);
  if (const auto* def = resources::agent_by_alias(agent_id)) key = def->id;
  const auto it = prefs.agents.find(key);
  if (it == prefs.agents.end()) return std::nullopt;
  const auto& entry = it->second;
  if (entry.executable && !entry.executable->path.empty()) return entry.executable;
  if (entry.executable_path && !entry.executable_path->empty()) {
    return AgentExecutablePreference::manual(*entry.executable_path);
  }
  return std::nullopt;
}

}  // namespace common::agent_state
