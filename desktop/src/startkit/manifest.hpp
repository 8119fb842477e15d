// The Startkit manifest: the built-in TOML document (resources/startkit/
// settings.toml, compiled in) that names the manifest, the script runner's
// settings, the download sources and the items. Parsed anew on every use.
//
//   KORVANE_TRY(Manifest m, load_manifest());    // error "parsing startkit/settings.toml"
//   for (const StartkitItem& item : m.items) ...
//   item.detect->script_for("linux");            // "scripts/linux/detect-node.sh"
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/platform.hpp"
#include "support/record.hpp"
#include "support/result.hpp"

namespace korvane_desktop::startkit {

namespace record = common::record;
using common::Error;
using common::Result;

inline constexpr std::string_view kManifestContext = "parsing startkit/settings.toml";

struct StartkitInfo {
  std::string id;
  std::string name;
  std::uint32_t schema = 0;
  std::string version;
};

struct RunnerConfig {
  std::uint64_t default_timeout_secs = 600;   // time limit of every script run
  std::vector<std::string> log_redact_keys;  // keys whose values are masked in what scripts and npm write

  // `default_timeout_secs` as a duration, capped so that no conversion or
  // deadline computation overflows (a cap of about a hundred years).
  std::chrono::seconds script_time_limit() const;
};

struct SourceConfig {
  std::string label;
  std::string node_index;    // STARTKIT_NODE_INDEX_URL
  std::string node_dist;     // STARTKIT_NODE_DIST_BASE
  std::string npm_registry;  // STARTKIT_NPM_REGISTRY
};

// Script paths per platform, relative to the Startkit resource folder.
struct PlatformScript {
  std::optional<std::string> macos;
  std::optional<std::string> windows;
  std::optional<std::string> linux;
  std::vector<std::string> args;

  // The entry named by a platform name ("macos", "windows", "linux").
  const std::optional<std::string>& script_for(std::string_view platform_name) const;
};

// How an item is examined and installed. Decided once, when the item is
// read, in this order: an agent-tool id ("agents.<agent id>.cli") whatever
// the item's `kind`; `kind` exactly "managed_npm_package"; `kind` exactly
// "config"; anything else (another `kind` or none) is examined and installed
// by the item's own scripts.
enum class ItemKind { Script, AgentTool, ManagedNpmPackage, Config };

struct StartkitItem {
  std::string id;
  std::string label;
  std::string group;
  std::string category;
  std::optional<std::string> description;
  std::vector<std::string> platforms;  // empty: every platform
  std::vector<std::string> include_if;
  std::vector<std::string> depends_on;
  std::optional<std::string> severity;
  bool managed = false;
  std::optional<std::string> plugin_dependency;
  std::optional<std::string> kind_text;  // `kind` as written; the summary shows it
  std::optional<std::string> min_version;
  std::optional<std::string> program;
  std::optional<std::string> version_arg;
  std::optional<std::string> npm_package;
  std::optional<std::string> settings_key;
  bool secret = false;
  std::optional<PlatformScript> detect;
  std::optional<PlatformScript> install;
  std::optional<PlatformScript> repair;

  // Set by decide_kind() from `id` and `kind_text`; the reader calls it.
  ItemKind kind = ItemKind::Script;
  std::string agent_id;  // an agent tool's agent id (may be empty); else empty

  void decide_kind();

  // True when `platforms` is empty or names the platform exactly.
  bool on_platform(std::string_view platform_name) const;
};

struct Manifest {
  StartkitInfo startkit;
  RunnerConfig runner;
  // Keyed by source key ("global", "cn"), in the order of the text.
  record::OrderedMap<SourceConfig> sources;
  std::vector<StartkitItem> items;  // manifest order
};

Result<void> read_value(const record::Value& v, StartkitInfo& out);
Result<void> read_value(const record::Value& v, RunnerConfig& out);
Result<void> read_value(const record::Value& v, SourceConfig& out);
Result<void> read_value(const record::Value& v, PlatformScript& out);
Result<void> read_value(const record::Value& v, StartkitItem& out);
Result<void> read_value(const record::Value& v, Manifest& out);

// The first item with exactly this id, or null.
const StartkitItem* find_item(const Manifest& manifest, std::string_view id);

// The download source that the source key `key` of a run's choices names:
// the manifest's source of that key, else its "global" source, else none.
const SourceConfig* chosen_source(const Manifest& manifest, std::string_view key);

// The agent id of an agent-tool item id "agents.<agent id>.cli" (the agent id
// may be empty), or nullopt for any other id.
std::optional<std::string_view> agent_tool_id(std::string_view item_id);
// "agents.<agent id>.cli".
std::string agent_tool_item_id(std::string_view agent_id);

// The built-in manifest text.
std::string_view builtin_manifest_text();
// Reads a manifest text; a failure is the reader's own message.
Result<Manifest> read_manifest(std::string_view text);
// Reads a manifest text (the built-in one by default); a failure carries the
// context "parsing startkit/settings.toml" over the reader's message.
Result<Manifest> load_manifest(std::string_view text = builtin_manifest_text());

// One item as the front end sees it.
struct StartkitItemSummary {
  std::string id;
  std::string label;
  std::string group;
  std::string category;
  std::optional<std::string> description;
  std::optional<std::string> severity;
  std::optional<std::string> kind;
  bool managed = false;
  bool has_repair = false;
  bool secret = false;
  std::optional<std::string> settings_key;
};

struct StartkitManifestSummary {
  std::string id;
  std::string name;
  std::uint32_t schema = 0;
  std::string version;
  record::OrderedMap<SourceConfig> sources;
  std::vector<StartkitItemSummary> items;
};

StartkitItemSummary item_summary(const StartkitItem& item);
StartkitManifestSummary manifest_summary(const Manifest& manifest);

// {"id","label","group","category","description"|null,"severity"|null,
//  "kind"|null,"managed","hasRepair","secret","settingsKey"|null}
nlohmann::ordered_json to_json(const StartkitItemSummary& summary);
// {"id","name","schema","version","sources":{key:{label,node_index,node_dist,npm_registry}},"items":[...]}
nlohmann::ordered_json to_json(const SourceConfig& source);
nlohmann::ordered_json to_json(const StartkitManifestSummary& summary);

// The body of the command `startkit_manifest`: the summary of the built-in
// manifest (or of `text`), or an error whose message is
// "parsing startkit/settings.toml".
Result<StartkitManifestSummary> startkit_manifest(std::string_view text = builtin_manifest_text());

}  // namespace korvane_desktop::startkit
