/*
 * Reads the Startkit manifest from TOML into Manifest and its parts, through one static record
 * table per type that names each key and whether it is required. Reading an item also decides its
 * kind. The file also answers lookups on a read manifest: items by id, sources with a "global"
 * fallback, per-platform scripts and agent tool ids. It builds the summary sent out as JSON, with
 * camelCase keys for the item fields. load_manifest adds kManifestContext to any reading error,
 * and startkit_manifest goes from text to summary in one call.
 */
#include "startkit/manifest.hpp"

#include "support/record_table.hpp"

#include <algorithm>

namespace korvane_embedded {
// The manifest text embedded in the build; builtin_manifest_text returns it.
std::string_view startkit_manifest_toml();
}

namespace korvane_desktop::startkit {

Result<void> read_value(const record::Value& v, StartkitInfo& out) {
  // A function-local static, so the table is built once, on the first read, and shared by every
  // later one.
  static const record::Table table{
      "StartkitInfo",
      record::required("id", &StartkitInfo::id),
      record::required("name", &StartkitInfo::name),
      record::required("schema", &StartkitInfo::schema),
      record::required("version", &StartkitInfo::version)};
  return table.read(v, out);
}

Result<void> read_value(const record::Value& v, RunnerConfig& out) {
  static const record::Table table{
      "RunnerConfig",
      record::optional("default_timeout_secs", &RunnerConfig::default_timeout_secs),
      record::optional("log_redact_keys", &RunnerConfig::log_redact_keys)};
  return table.read(v, out);
}

namespace {

// Read from the manifest and written into its summary.
const auto& source_config_table() {
  // The same table serves reading and to_json, so the keys read and the keys written always agree.
  static const record::Table table{
      "SourceConfig",
      record::required("label", &SourceConfig::label),
      record::required("node_index", &SourceConfig::node_index),
      record::required("node_dist", &SourceConfig::node_dist),
      record::required("npm_registry", &SourceConfig::npm_registry)};
  return table;
}

}  // namespace

Result<void> read_value(const record::Value& v, SourceConfig& out) { return source_config_table().read(v, out); }

Result<void> read_value(const record::Value& v, PlatformScript& out) {
  static const record::Table table{
      "PlatformScript",
      record::optional("macos", &PlatformScript::macos),
      record::optional("windows", &PlatformScript::windows),
      record::optional("linux", &PlatformScript::linux),
      record::optional("args", &PlatformScript::args)};
  return table.read(v, out);
}

Result<void> read_value(const record::Value& v, StartkitItem& out) {
  static const record::Table table{
      "StartkitItem",
      record::required("id", &StartkitItem::id),
      record::required("label", &StartkitItem::label),
      record::optional("group", &StartkitItem::group),
      record::optional("category", &StartkitItem::category),
      record::optional("description", &StartkitItem::description),
      record::optional("platforms", &StartkitItem::platforms),
      record::optional("include_if", &StartkitItem::include_if),
      record::optional("depends_on", &StartkitItem::depends_on),
      record::optional("severity", &StartkitItem::severity),
      record::optional("managed", &StartkitItem::managed),
      record::optional("plugin_dependency", &StartkitItem::plugin_dependency),
      record::optional("kind", &StartkitItem::kind_text),
      record::optional("min_version", &StartkitItem::min_version),
      record::optional("program", &StartkitItem::program),
      record::optional("version_arg", &StartkitItem::version_arg),
      record::optional("npm_package", &StartkitItem::npm_package),
      record::optional("settings_key", &StartkitItem::settings_key),
      record::optional("secret", &StartkitItem::secret),
      record::optional("detect", &StartkitItem::detect),
      record::optional("install", &StartkitItem::install),
      record::optional("repair", &StartkitItem::repair)};
  KORVANE_TRY_VOID(table.read(v, out));
  // decide_kind needs both id and kind_text, so it runs only after the table has filled them.
  out.decide_kind();
  return common::ok();
}

Result<void> read_value(const record::Value& v, Manifest& out) {
  static const record::Table table{
      "Manifest",
      record::required("startkit", &Manifest::startkit),
      record::optional("runner", &Manifest::runner),
      record::optional("sources", &Manifest::sources),
      record::optional("items", &Manifest::items)};
  return table.read(v, out);
}

std::chrono::seconds RunnerConfig::script_time_limit() const {
  // 100 years in seconds, 3,153,600,000. std::min keeps the cast into seconds::rep from
  // overflowing: 300 gives 300 s, while the largest uint64 gives the cap.
  constexpr std::uint64_t kCap = 100ull * 365 * 24 * 60 * 60;
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(default_timeout_secs, kCap)));
}

const std::optional<std::string>& PlatformScript::script_for(std::string_view platform_name) const {
  // A static empty optional, so an unknown platform name still gets a reference that stays valid
  // after the call.
  static const std::optional<std::string> none;
  if (platform_name == "macos") return macos;
  if (platform_name == "windows") return windows;
  if (platform_name == "linux") return linux;
  return none;
}

bool StartkitItem::on_platform(std::string_view platform_name) const {
  // An empty platforms list means every platform.
  if (platforms.empty()) return true;
  for (const std::string& p : platforms)
    if (p == platform_name) return true;
  return false;
}

void StartkitItem::decide_kind() {
  // Cleared first, so an item that is no longer an agent tool keeps no stale agent_id.
  agent_id.clear();
  // An id of the form agents.<x>.cli makes the item an agent tool whatever kind_text says. Any
  // other, absent or unknown kind_text falls through to Script.
  if (auto agent = agent_tool_id(id)) {
    kind = ItemKind::AgentTool;
    agent_id = std::string(*agent);
  } else if (kind_text == "managed_npm_package") {
    kind = ItemKind::ManagedNpmPackage;
  } else if (kind_text == "config") {
    kind = ItemKind::Config;
  } else {
    kind = ItemKind::Script;
  }
}

const StartkitItem* find_item(const Manifest& manifest, std::string_view id) {
  // A linear search: with duplicate ids, the first item wins.
  for (const StartkitItem& item : manifest.items)
    if (item.id == id) return &item;
  return nullptr;
}

const SourceConfig* chosen_source(const Manifest& manifest, std::string_view key) {
  const SourceConfig* source = manifest.sources.find(key);
  // An unknown key falls back to "global"; the answer is null only when neither exists.
  return source != nullptr ? source : manifest.sources.find("global");
}

std::optional<std::string_view> agent_tool_id(std::string_view item_id) {
  constexpr std::string_view kPrefix = "agents.";
  constexpr std::string_view kSuffix = ".cli";
  // This guards against overlap: "agents.cli" (10 chars) both starts with "agents." and ends with
  // ".cli", and substr's length would then wrap. "agents.foo.cli" gives "foo", and "agents..cli"
  // gives "".
  if (item_id.size() < kPrefix.size() + kSuffix.size()) return std::nullopt;
  if (!item_id.starts_with(kPrefix) || !item_id.ends_with(kSuffix)) return std::nullopt;
  return item_id.substr(kPrefix.size(), item_id.size() - kPrefix.size() - kSuffix.size());
}

// The inverse of agent_tool_id: "foo" gives "agents.foo.cli".
std::string agent_tool_item_id(std::string_view agent_id) { return "agents." + std::string(agent_id) + ".cli"; }

std::string_view builtin_manifest_text() { return korvane_embedded::startkit_manifest_toml(); }

Result<Manifest> read_manifest(std::string_view text) { return record::read_toml<Manifest>(text); }

Result<Manifest> load_manifest(std::string_view text) {
  // Only the error path changes: a reading error gains kManifestContext as its outer context.
  return read_manifest(text).context(std::string(kManifestContext));
}

StartkitItemSummary item_summary(const StartkitItem& item) {
  // The summary's kind is the manifest's raw kind_text, not the decided ItemKind, so an agent tool
  // item shows whatever its kind key held. has_repair only tells whether a repair entry exists.
  return StartkitItemSummary{
      .id = item.id,
      .label = item.label,
      .group = item.group,
      .category = item.category,
      .description = item.description,
      .severity = item.severity,
      .kind = item.kind_text,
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
  // Reserving first means the push_back loop never reallocates.
  out.items.reserve(manifest.items.size());
  for (const StartkitItem& item : manifest.items) out.items.push_back(item_summary(item));
  return out;
}

namespace {

const auto& item_summary_table() {
  // These are the summary's JSON keys: camelCase, such as hasRepair and settingsKey, unlike the
  // manifest's snake_case keys.
  static const record::Table table{
      "StartkitItemSummary",
      record::required("id", &StartkitItemSummary::id),
      record::required("label", &StartkitItemSummary::label),
      record::required("group", &StartkitItemSummary::group),
      record::required("category", &StartkitItemSummary::category),
      record::optional("description", &StartkitItemSummary::description),
      record::optional("severity", &StartkitItemSummary::severity),
      record::optional("kind", &StartkitItemSummary::kind),
      record::required("managed", &StartkitItemSummary::managed),
      record::required("hasRepair", &StartkitItemSummary::has_repair),
      record::required("secret", &StartkitItemSummary::secret),
      record::optional("settingsKey", &StartkitItemSummary::settings_key)};
  return table;
}

const auto& manifest_summary_table() {
  static const record::Table table{
      "StartkitManifestSummary",
      record::required("id", &StartkitManifestSummary::id),
      record::required("name", &StartkitManifestSummary::name),
      record::required("schema", &StartkitManifestSummary::schema),
      record::required("version", &StartkitManifestSummary::version),
      record::required("sources", &StartkitManifestSummary::sources),
      record::required("items", &StartkitManifestSummary::items)};
  return table;
}

}  // namespace

nlohmann::ordered_json to_json(const StartkitItemSummary& s) { return item_summary_table().write(s); }

nlohmann::ordered_json to_json(const SourceConfig& source) { return source_config_table().write(source); }

nlohmann::ordered_json to_json(const StartkitManifestSummary& s) { return manifest_summary_table().write(s); }

Result<StartkitManifestSummary> startkit_manifest(std::string_view text) {
  // A manifest that cannot be read returns its error here, already carrying kManifestContext.
  KORVANE_TRY(Manifest manifest, load_manifest(text));
  return manifest_summary(manifest);
}

}  // namespace korvane_desktop::startkit
