/*
 * Reads the user's agent preferences file into AgentsPrefsFile and picks an agent's chosen
 * executable from it. Each read_value overload declares, in a table built once, the camelCase JSON
 * keys of one record and the member each fills; the outer tables reach the inner records through
 * the members they name. read_prefs checks that the data directory may be trusted, reads and
 * UTF-8-checks the bytes, parses them with parse_prefs and falls back to the default document on
 * any failure. resolve_agent_executable then looks up one agent in that result.
 */
#include "agent_state/prefs.hpp"

#include "support/record_table.hpp"

#include "config/config.hpp"
#include "logging/logging.hpp"
#include "resources/agents.hpp"
#include "support/files.hpp"
#include "support/record.hpp"
#include "support/unicode.hpp"


namespace common::profiles::catalog {

// Both flags are optional and stay false when absent; the table is a function-local static, so it
// is built on the first call and shared by later ones.
Result<void> read_value(const record::Value& v, ContentCapabilities& out) {
  static const record::Table table{
      "ContentCapabilities",
      record::ArrayRules{.reject_extra = true},
      record::optional("image_input", &ContentCapabilities::image_input),
      record::optional("file_input", &ContentCapabilities::file_input)};
  return table.read(v, out);
}

}  // namespace common::profiles::catalog

namespace common::agent_state {

std::string_view manual_executable_source() { return "manual_path"; }
std::string_view manual_executable_source_label() { return "Manual path"; }

// Only the path is set; source, source_label and rank keep their member defaults, which come from
// the two functions above, so a manual entry reads as source "manual_path", label "Manual path",
// rank 0.
AgentExecutablePreference AgentExecutablePreference::manual(std::string path) {
  AgentExecutablePreference p;
  p.path = std::move(path);
  return p;
}

// Only "path" is required; a missing "source" or "sourceLabel" leaves the manual defaults in
// place, so an entry holding just a path reads like AgentExecutablePreference::manual of that
// path.
Result<void> read_value(const record::Value& v, AgentExecutablePreference& out) {
  static const record::Table table{
      "AgentExecutablePreference",
      record::ArrayRules{.min_array = 1, .reject_extra = true},
      record::required("path", &AgentExecutablePreference::path),
      record::optional("realpath", &AgentExecutablePreference::realpath),
      record::optional("version", &AgentExecutablePreference::version),
      record::optional("source", &AgentExecutablePreference::source),
      record::optional("sourceLabel", &AgentExecutablePreference::source_label),
      record::optional("rank", &AgentExecutablePreference::rank),
      record::optional("package", &AgentExecutablePreference::package)};
  return table.read(v, out);
}

Result<void> read_value(const record::Value& v, AgentLaunchArgs& out) {
  static const record::Table table{
      "AgentLaunchArgs",
      record::ArrayRules{.reject_extra = true},
      record::optional("terminal", &AgentLaunchArgs::terminal),
      record::optional("acp", &AgentLaunchArgs::acp)};
  return table.read(v, out);
}

// Both "executable" and "executablePath" may be present; which one counts is decided later by
// resolve_agent_executable, not here.
Result<void> read_value(const record::Value& v, AgentLaunchPreference& out) {
  static const record::Table table{
      "AgentLaunchPreference",
      record::ArrayRules{.reject_extra = true},
      record::optional("profileId", &AgentLaunchPreference::profile_id),
      record::optional("workspace", &AgentLaunchPreference::workspace),
      record::optional("executable", &AgentLaunchPreference::executable),
      record::optional("executablePath", &AgentLaunchPreference::executable_path),
      record::optional("launchArgs", &AgentLaunchPreference::launch_args)};
  return table.read(v, out);
}

Result<void> read_value(const record::Value& v, ProfileBridgeModelPreference& out) {
  static const record::Table table{
      "ProfileBridgeModelPreference",
      record::ArrayRules{.reject_extra = true},
      record::optional("upstreamModel", &ProfileBridgeModelPreference::upstream_model),
      record::optional("fakeModelId", &ProfileBridgeModelPreference::fake_model_id),
      record::optional("capabilities", &ProfileBridgeModelPreference::capabilities)};
  return table.read(v, out);
}

// A missing "enabled" leaves the bridge off; "headers" is read as a string-to-string map.
Result<void> read_value(const record::Value& v, ProfileBridgePreference& out) {
  static const record::Table table{
      "ProfileBridgePreference",
      record::ArrayRules{.reject_extra = true},
      record::optional("enabled", &ProfileBridgePreference::enabled),
      record::optional("targetApiType", &ProfileBridgePreference::target_api_type),
      record::optional("upstreamModel", &ProfileBridgePreference::upstream_model),
      record::optional("fakeModelId", &ProfileBridgePreference::fake_model_id),
      record::optional("models", &ProfileBridgePreference::models),
      record::optional("headers", &ProfileBridgePreference::headers)};
  return table.read(v, out);
}

// Non-object values take the plain field reader so that it reports its own type fault; for objects
// the bridge value is located by hand first, so that either spelling fills out.bridge.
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
    // The fault points at the second occurrence: {"bridge": {}, "proxy": {}} fails at the value of
    // "proxy", in whichever order the two appear.
    if (bridge != nullptr) return record::fault(m.value, "duplicate field `bridge`");
    bridge = &m.value;
  }
  // The other field is read first, so a bad "selectedApiType" is reported before any fault inside
  // the bridge map.
  KORVANE_TRY_VOID(record::Fields(v, shape).optional("selectedApiType", out.selected_api_type).finish());
  // The bridge map is read straight from the located value; when neither key is present it stays
  // empty.
  if (bridge != nullptr) return read_value(*bridge, out.bridge);
  return ok();
}

Result<void> read_value(const record::Value& v, AgentsPrefsFile& out) {
  static const record::Table table{
      "AgentsPrefsFile",
      record::ArrayRules{.reject_extra = true},
      record::optional("selectedAgent", &AgentsPrefsFile::selected_agent),
      record::optional("defaultAgent", &AgentsPrefsFile::default_agent),
      record::optional("defaultProfileId", &AgentsPrefsFile::default_profile_id),
      record::optional("agents", &AgentsPrefsFile::agents),
      record::optional("profileConnections", &AgentsPrefsFile::profile_connections)};
  return table.read(v, out);
}

std::filesystem::path prefs_path() { return config::data_dir() / "agents.json"; }

Result<AgentsPrefsFile> parse_prefs(std::string_view text) { return record::read_json<AgentsPrefsFile>(text); }

AgentsPrefsFile read_prefs() {
  // Returns before touching the file, so no warning is logged in this case either.
  if (!config::data_dir_trusted()) return {};  // a shared /tmp fallback someone else may have written
  files::FileRead read = files::read_file(prefs_path());
  // A refusal is the one read failure that gets a log line; its reason text comes from the file
  // reader.
  if (read.refused()) {
    logging::warn("common::agent_state", "[launcher] agents.json is not usable: {} - using default", read.reason);
    return {};
  }
  // A missing or unreadable file, or bytes that are not valid UTF-8, yield the default document
  // without any log line.
  if (!read.ok() || !unicode::is_valid_utf8(read.bytes)) return {};
  auto parsed = parse_prefs(read.bytes);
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
  // An alias is replaced by its agent's catalog id, the key the preferences are looked up by; an
  // unknown name is looked up as given.
  if (const auto* def = resources::agent_by_alias(agent_id)) key = def->id;
  const auto it = prefs.agents.find(key);
  if (it == prefs.agents.end()) return std::nullopt;
  const auto& entry = it->second;
  // A stored executable with an empty path does not count: with executable {"path": ""} and
  // executablePath "/opt/x", the result is manual("/opt/x"), source "manual_path", rank 0.
  if (entry.executable && !entry.executable->path.empty()) return entry.executable;
  if (entry.executable_path && !entry.executable_path->empty()) {
    return AgentExecutablePreference::manual(*entry.executable_path);
  }
  // Neither choice is usable, for example both absent or both empty.
  return std::nullopt;
}

}  // namespace common::agent_state
