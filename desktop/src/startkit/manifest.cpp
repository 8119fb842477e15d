#include "startkit/manifest.hpp"

#include <algorithm>

namespace korvane_embedded {
std::string_view startkit_manifest_toml();
}

namespace korvane_desktop::startkit {

Result<void> read_value(const record::Value& v, StartkitInfo& out) {
  static const record::Shape shape{"StartkitInfo", {"id", "name", "schema", "version"}};
  return record::Fields(v, shape)
      .required("id", out.id)
      .required("name", out.name)
      .required("schema", out.schema)
      .required("version", out.version)
      .finish();
}

Result<void> read_value(const record::Value& v, RunnerConfig& out) {
  static const record::Shape shape{"RunnerConfig", {"default_timeout_secs", "log_redact_keys"}};
  return record::Fields(v, shape)
      .optional("default_timeout_secs", out.default_timeout_secs)
      .optional("log_redact_keys", out.log_redact_keys)
      .finish();
}

Result<void> read_value(const record::Value& v, SourceConfig& out) {
  static const record::Shape shape{"SourceConfig", {"label", "node_index", "node_dist", "npm_registry"}};
  return record::Fields(v, shape)
      .required("label", out.label)
      .required("node_index", out.node_index)
      .required("node_dist", out.node_dist)
      .required("npm_registry", out.npm_registry)
      .finish();
}

Result<void> read_value(const record::Value& v, PlatformScript& out) {
  static const record::Shape shape{"PlatformScript", {"macos", "windows", "linux", "args"}};
  return record::Fields(v, shape)
      .optional("macos", out.macos)
      .optional("windows", out.windows)
      .optional("linux", out.linux)
      .optional("args", out.args)
      .finish();
}

Result<void> read_value(const record::Value& v, StartkitItem& out) {
  static const record::Shape shape{
      "StartkitItem",
      {"id", "label", "group", "category", "description", "platforms", "include_if", "depends_on", "severity",
       "managed", "plugin_dependency", "kind", "min_version", "program", "version_arg", "npm_package",
       "settings_key", "secret", "detect", "install", "repair"}};
  return record::Fields(v, shape)
      .required("id", out.id)
      .required("label", out.label)
      .optional("group", out.group)
      .optional("category", out.category)
      .optional("description", out.description)
      .optional("platforms", out.platforms)
      .optional("include_if", out.include_if)
      .optional("depends_on", out.depends_on)
      .optional("severity", out.severity)
      .optional("managed", out.managed)
      .optional("plugin_dependency", out.plugin_dependency)
      .optional("kind", out.kind)
      .optional("min_version", out.min_version)
      .optional("program", out.program)
      .optional("version_arg", out.version_arg)
      .optional("npm_package", out.npm_package)
      .optional("settings_key", out.settings_key)
      .optional("secret", out.secret)
      .optional("detect", out.detect)
      .optional("install", out.install)
      .optional("repair", out.repair)
      .finish();
}

Result<void> read_value(const record::Value& v, Manifest& out) {
  static const record::Shape shape{"Manifest", {"startkit", "runner", "sources", "items"}};
  return record::Fields(v, shape)
      .required("startkit", out.startkit)
      .optional("runner", out.runner)
      .optional("sources", out.sources)
      .optional("items", out.items)
      .finish();
}

std::chrono::seconds RunnerConfig::script_time_limit() const {
  constexpr std::uint64_t kCap = 100ull * 365 * 24 * 60 * 60;
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(default_timeout_secs, kCap)));
}

const std::optional<std::string>& PlatformScript::script_for(std::string_view platform_name) const {
  static const std::optional<std::string> none;
  if (platform_name == "macos") return macos;
  if (platform_name == "windows") return windows;
  if (platform_name == "linux") return linux;
  return none;
}

bool StartkitItem::on_platform(std::string_view platform_name) const {
  if (platforms.empty()) return true;
  for (const std::string& p : platforms)
    if (p == platform_name) return true;
  return false;
}

std::optional<std::string_view> agent_tool_id(std::string_view item_id) {
  constexpr std::string_view kPrefix = "agents.";
  constexpr std::string_view kSuffix = ".cli";
  if (item_id.size() < kPrefix.size() + kSuffix.size()) return std::nullopt;
  if (!item_id.starts_with(kPrefix) || !item_id.ends_with(kSuffix)) return std::nullopt;
  return item_id.substr(kPrefix.size(), item_id.size() - kPrefix.size() - kSuffix.size());
}

std::string agent_tool_item_id(std::string_view agent_id) { return "agents." + std::string(agent_id) + ".cli"; }

std::string_view builtin_manifest_text() { return korvane_embedded::startkit_manifest_toml(); }

Result<Manifest> read_manifest(std::string_view text) { return record::read_toml<Manifest>(text); }

Result<Manifest> load_manifest(std::string_view text) {
  return read_manifest(text).context(std::string(kManifestContext));
}

StartkitItemSummary item_summary(const StartkitItem& item) {
  return StartkitItemSummary{
      .id = item.id,
      .label = item.label,
      .group = item.group,
      .category = item.category,
      .description = item.description,
      .severity = item.severity,
      .kind = item.kind,
      .managed = item.managed,
      .has_repair = item.repair.has_value(),
      .secret = item.secret,
      .settings_key = item.settings_key,
  };
}

StartkitManifestSummary manifest_summary(const Manifest& manifest) {
  StartkitManifestSummary out{
      .id = manifest.startkit.id,
      .name = manifest.startkit.name,
      .schema = manifest.startkit.schema,
      .version = manifest.startkit.version,
      .sources = manifest.sources,
      .items = {},
  };
  out.items.reserve(manifest.items.size());
  for (const StartkitItem& item : manifest.items) out.items.push_back(item_summary(item));
  return out;
}

nlohmann::ordered_json to_json(const StartkitItemSummary& s) {
  nlohmann::ordered_json j;
  j["id"] = s.id;
  j["label"] = s.label;
  j["group"] = s.group;
  j["category"] = s.category;
  j["description"] = record::nullable(s.description);
  j["severity"] = record::nullable(s.severity);
  j["kind"] = record::nullable(s.kind);
  j["managed"] = s.managed;
  j["hasRepair"] = s.has_repair;
  j["secret"] = s.secret;
  j["settingsKey"] = record::nullable(s.settings_key);
  return j;
}

nlohmann::ordered_json to_json(const SourceConfig& source) {
  nlohmann::ordered_json j;
  j["label"] = source.label;
  j["node_index"] = source.node_index;
  j["node_dist"] = source.node_dist;
  j["npm_registry"] = source.npm_registry;
  return j;
}

nlohmann::ordered_json to_json(const StartkitManifestSummary& s) {
  nlohmann::ordered_json j;
  j["id"] = s.id;
  j["name"] = s.name;
  j["schema"] = s.schema;
  j["version"] = s.version;
  nlohmann::ordered_json sources = nlohmann::ordered_json::object();
  for (const auto& [key, source] : s.sources) sources[key] = to_json(source);
  j["sources"] = std::move(sources);
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const StartkitItemSummary& item : s.items) items.push_back(to_json(item));
  j["items"] = std::move(items);
  return j;
}

Result<StartkitManifestSummary> startkit_manifest(std::string_view text) {
  KORVANE_TRY(Manifest manifest, load_manifest(text));
  return manifest_summary(manifest);
}

}  // namespace korvane_desktop::startkit
