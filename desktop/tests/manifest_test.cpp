#include "startkit/manifest.hpp"

#include "testing/outcome.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace {

namespace sk = korvane_desktop::startkit;
using ::testing::HasSubstr;

const std::string kStartkit = "[startkit]\nid = \"m\"\nname = \"M\"\nschema = 1\nversion = \"1\"\n";

TEST(StartkitManifest, BuiltInSummaryIsExact) {
  auto summary = sk::startkit_manifest();
  ASSERT_TRUE(summary) << summary.error().full();
  EXPECT_EQ(
      common::record::dump(sk::to_json(*summary)),
      R"({"id":"korvane.startkit","name":"Korvane Startkit","schema":1,"version":"0.1.0","sources":{)"
      R"("global":{"label":"Global","node_index":"https://nodejs.org/dist/index.json","node_dist":"https://nodejs.org/dist","npm_registry":"https://registry.npmjs.org"},)"
      R"("cn":{"label":"China mirror","node_index":"https://npmmirror.com/mirrors/node/index.json","node_dist":"https://npmmirror.com/mirrors/node","npm_registry":"https://registry.npmmirror.com"}},)"
      R"("items":[)"
      R"({"id":"essentials.node","label":"Node.js","group":"computer","category":"essentials","description":"System Node.js runtime for Claude Code and Codex CLI.","severity":"blocker","kind":null,"managed":false,"hasRepair":false,"secret":false,"settingsKey":null},)"
      R"({"id":"agents.codex.cli","label":"Codex CLI","group":"agents","category":"agents","description":"OpenAI Codex CLI from PATH or Startkit npm install.","severity":"blocker","kind":null,"managed":false,"hasRepair":false,"secret":false,"settingsKey":null},)"
      R"({"id":"agents.claude.cli","label":"Claude Code","group":"agents","category":"agents","description":"Anthropic Claude Code from PATH or Startkit npm install.","severity":"blocker","kind":null,"managed":false,"hasRepair":false,"secret":false,"settingsKey":null}]})");
}

TEST(StartkitManifest, BuiltInRecords) {
  auto m = sk::load_manifest();
  ASSERT_TRUE(m) << m.error().full();
  EXPECT_EQ(m->runner.default_timeout_secs, 1200u);
  EXPECT_EQ(m->runner.log_redact_keys, (std::vector<std::string>{"token", "api_key", "secret", "password"}));
  for (const auto& [key, source] : m->sources) {
    for (const std::string* url : {&source.node_index, &source.node_dist, &source.npm_registry})
      EXPECT_TRUE(url->starts_with("https://")) << key;
  }
  const sk::StartkitItem& node = m->items.at(0);
  EXPECT_EQ(node.min_version, "22.0.0");
  EXPECT_EQ(node.platforms, (std::vector<std::string>{"macos", "windows", "linux"}));
  ASSERT_TRUE(node.detect);
  EXPECT_EQ(node.detect->script_for("macos"), "scripts/macos/detect-node.sh");
  EXPECT_EQ(node.detect->script_for("windows"), "scripts/windows/detect-node.ps1");
  EXPECT_EQ(node.detect->script_for("linux"), "scripts/linux/detect-node.sh");
  EXPECT_TRUE(node.detect->args.empty());
  EXPECT_FALSE(node.install || node.repair);
  const sk::StartkitItem& codex = m->items.at(1);
  EXPECT_EQ(codex.depends_on, std::vector<std::string>{"essentials.node"});
  EXPECT_EQ(codex.program, "codex");
  EXPECT_EQ(codex.version_arg, "--version");
  EXPECT_FALSE(codex.detect);
}

TEST(StartkitManifest, ReadingRules) {
  struct Case {
    std::string text;
    const char* inner;  // nullptr: reads
  };
  const Case cases[] = {
      {kStartkit, nullptr},
      {"", "missing field `startkit`"},
      {"[startkit]\nname = \"M\"\nschema = 1\nversion = \"1\"\n", "missing field `id`"},
      {"[startkit]\nid = \"m\"\nschema = 1\nversion = \"1\"\n", "missing field `name`"},
      {"[startkit]\nid = \"m\"\nname = \"M\"\nversion = \"1\"\n", "missing field `schema`"},
      {"[startkit]\nid = \"m\"\nname = \"M\"\nschema = 1\n", "missing field `version`"},
      {"startkit = \"m\"\n", "invalid type: string, expected struct StartkitInfo"},
      {"startkit = [\"m\", \"M\", 1, \"1\"]\n", nullptr},
      {"startkit = [\"m\", \"M\", 1, \"1\", \"ignored\"]\n", nullptr},
      {"startkit = [\"m\", \"M\", 1]\n", "invalid length 3, expected struct StartkitInfo with 4 elements"},
      {"[startkit]\nid = \"m\"\nname = \"M\"\nschema = -1\nversion = \"1\"\n", "invalid value: negative integer"},
      {"[startkit]\nid = \"m\"\nname = \"M\"\nschema = 4294967296\nversion = \"1\"\n", "integer out of range"},
      {"[startkit]\nid = \"m\"\nname = \"M\"\nschema = 1.0\nversion = \"1\"\n", "invalid type: floating point"},
      {"[startkit]\nid = \"m\"\nname = \"M\"\nschema = \"1\"\nversion = \"1\"\n", "invalid type: string, expected u32"},
      {kStartkit + "[runner]\ndefault_timeout_secs = 1.5\n", "invalid type: floating point, expected u64"},
      {kStartkit + "[runner]\ndefault_timeout_secs = -5\n", "invalid value: negative integer, expected u64"},
      {kStartkit + "[runner]\nlog_redact_keys = \"token\"\n", "invalid type: string, expected a sequence"},
      {kStartkit + "[sources.global]\nlabel = \"G\"\nnode_index = \"i\"\nnode_dist = \"d\"\n",
       "missing field `npm_registry`"},
      {kStartkit + "[[items]]\nlabel = \"L\"\n", "missing field `id`"},
      {kStartkit + "[[items]]\nid = \"a\"\n", "missing field `label`"},
      {kStartkit + "[[items]]\nid = \"a\"\nlabel = \"L\"\nmanaged = \"yes\"\n", "expected a boolean"},
      {kStartkit + "[[items]]\nid = \"a\"\nlabel = \"L\"\ndetect = \"x.sh\"\n", "expected struct PlatformScript"},
      {"items = \"x\"\n" + kStartkit, "invalid type: string, expected a sequence"},
      {kStartkit + "extra = 1\n[other]\nx = 2\n[[items]]\nid = \"a\"\nlabel = \"L\"\npriority = 3\n", nullptr},
      {kStartkit + "[startkit]\nid = \"again\"\n", "invalid TOML"},
      {"[startkit\n", "invalid TOML at line 1"},
  };
  for (const Case& c : cases) {
    auto m = sk::load_manifest(c.text);
    EXPECT_TRUE(korvane_testing::outcome_is(m, c.inner)) << c.text;
    if (m) continue;
    EXPECT_EQ(m.error().message(), "parsing startkit/settings.toml");
    // The command answers the outermost text alone.
    auto summary = sk::startkit_manifest(c.text);
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().message(), "parsing startkit/settings.toml");
  }
}

TEST(StartkitManifest, DefaultsAndSummaries) {
  auto m = sk::load_manifest(kStartkit + R"(
[[items]]
id = "only.required"
label = "Only"

[[items]]
id = "with.repair"
label = "Repair"
[items.repair]

[[items]]
id = "windows.detect"
label = "W"
kind = "config"
settings_key = "a.b"
secret = true
managed = true
[items.detect]
windows = "scripts/windows/x.ps1"
)");
  ASSERT_TRUE(m) << m.error().full();
  EXPECT_EQ(m->runner.default_timeout_secs, 600u);
  EXPECT_EQ(m->runner.script_time_limit(), std::chrono::seconds(600));
  EXPECT_TRUE(m->runner.log_redact_keys.empty());
  EXPECT_TRUE(m->sources.empty());
  const sk::StartkitItem& only = m->items[0];
  EXPECT_EQ(only.group, "");
  EXPECT_EQ(only.category, "");
  EXPECT_TRUE(only.platforms.empty() && only.include_if.empty() && only.depends_on.empty());
  EXPECT_FALSE(only.managed || only.secret);
  EXPECT_FALSE(only.detect || only.install || only.repair);
  EXPECT_EQ(m->items[2].detect->script_for("macos"), std::nullopt);
  EXPECT_EQ(m->items[2].detect->script_for("windows"), "scripts/windows/x.ps1");

  auto summary = sk::manifest_summary(*m);
  EXPECT_EQ(common::record::dump(sk::to_json(summary)),
            R"({"id":"m","name":"M","schema":1,"version":"1","sources":{},"items":[)"
            R"({"id":"only.required","label":"Only","group":"","category":"","description":null,"severity":null,"kind":null,"managed":false,"hasRepair":false,"secret":false,"settingsKey":null},)"
            R"({"id":"with.repair","label":"Repair","group":"","category":"","description":null,"severity":null,"kind":null,"managed":false,"hasRepair":true,"secret":false,"settingsKey":null},)"
            R"({"id":"windows.detect","label":"W","group":"","category":"","description":null,"severity":null,"kind":"config","managed":true,"hasRepair":false,"secret":true,"settingsKey":"a.b"}]})");

  auto empty = sk::startkit_manifest(kStartkit);
  ASSERT_TRUE(empty);
  EXPECT_EQ(common::record::dump(sk::to_json(*empty)),
            R"({"id":"m","name":"M","schema":1,"version":"1","sources":{},"items":[]})");
}

TEST(StartkitManifest, ArrayFormsFollowFieldOrder) {
  auto m = sk::load_manifest(R"(
startkit = ["m", "M", 7, "2"]
runner = [30]
items = [
  ["a.b", "AB", "computer", "essentials", "desc", ["linux"], ["always"], ["x"], "blocker", true, "dep",
   "managed_npm_package", "1.0", "prog", "-v", "pkg@1", "k.k", true, ["d.sh"], ["m.sh", "w.ps1", "l.sh", ["--go"]],
   [], "ignored extra"],
  ["c", "C"],
]
[sources]
global = ["G", "i", "d", "r"]
)");
  ASSERT_TRUE(m) << m.error().full();
  EXPECT_EQ(m->startkit.schema, 7u);
  EXPECT_EQ(m->runner.default_timeout_secs, 30u);
  ASSERT_EQ(m->items.size(), 2u);
  const sk::StartkitItem& a = m->items[0];
  EXPECT_EQ(a.category, "essentials");
  EXPECT_EQ(a.severity, "blocker");
  EXPECT_TRUE(a.managed);
  EXPECT_EQ(a.plugin_dependency, "dep");
  EXPECT_EQ(a.kind_text, "managed_npm_package");
  EXPECT_EQ(a.kind, sk::ItemKind::ManagedNpmPackage);
  EXPECT_EQ(a.npm_package, "pkg@1");
  EXPECT_EQ(a.settings_key, "k.k");
  EXPECT_TRUE(a.secret);
  EXPECT_EQ(a.detect->macos, "d.sh");
  EXPECT_EQ(a.install->linux, "l.sh");
  EXPECT_EQ(a.install->args, std::vector<std::string>{"--go"});
  EXPECT_TRUE(a.repair.has_value());
  EXPECT_EQ(m->sources.find("global")->npm_registry, "r");

  auto short_item = sk::load_manifest("items = [[\"only-id\"]]\n" + kStartkit);
  ASSERT_FALSE(short_item);
  EXPECT_THAT(short_item.error().full(), HasSubstr("invalid length 1, expected struct StartkitItem with 21 elements"));
}

TEST(StartkitManifest, AgentToolItemIds) {
  struct Case {
    const char* item_id;
    std::optional<std::string_view> agent;
  };
  const Case cases[] = {
      {"agents.codex.cli", "codex"},
      {"agents.claude.cli", "claude"},
      {"agents..cli", ""},           // 11 bytes: the agent id may be empty
      {"agents.cli", std::nullopt},  // prefix and suffix would overlap
      {"agents.codex.desktop", std::nullopt},
      {"essentials.node", std::nullopt},
      {"Agents.codex.cli", std::nullopt},
      {"agents.a.b.cli", "a.b"},
  };
  for (const Case& c : cases) EXPECT_EQ(sk::agent_tool_id(c.item_id), c.agent) << c.item_id;
  EXPECT_EQ(sk::agent_tool_item_id("codex"), "agents.codex.cli");
}

// The kind is decided once, when the item is read; the summary still shows
// `kind` as written.
TEST(StartkitManifest, ItemKindIsDecidedOnReading) {
  struct Case {
    const char* id;
    const char* kind;  // nullptr: no `kind`
    sk::ItemKind expected;
    const char* agent_id;
  };
  const Case cases[] = {
      {"agents.codex.cli", nullptr, sk::ItemKind::AgentTool, "codex"},
      {"agents.codex.cli", "config", sk::ItemKind::AgentTool, "codex"},
      {"agents.codex.cli", "managed_npm_package", sk::ItemKind::AgentTool, "codex"},
      {"agents..cli", nullptr, sk::ItemKind::AgentTool, ""},
      {"tools.lint", "managed_npm_package", sk::ItemKind::ManagedNpmPackage, ""},
      {"config.api", "config", sk::ItemKind::Config, ""},
      {"config.api", "Config", sk::ItemKind::Script, ""},
      {"x.y", "something_else", sk::ItemKind::Script, ""},
      {"x.y", nullptr, sk::ItemKind::Script, ""},
  };
  for (const Case& c : cases) {
    const std::string kind_line = c.kind ? std::string("kind = \"") + c.kind + "\"\n" : "";
    auto m = sk::load_manifest(kStartkit + "[[items]]\nid = \"" + c.id + "\"\nlabel = \"L\"\n" + kind_line);
    ASSERT_TRUE(m) << m.error().full();
    const sk::StartkitItem& item = m->items.at(0);
    const std::string what = std::string(c.id) + " / " + (c.kind ? c.kind : "no kind");
    EXPECT_EQ(item.kind, c.expected) << what;
    EXPECT_EQ(item.agent_id, c.agent_id) << what;
    EXPECT_EQ(sk::item_summary(item).kind, c.kind ? std::optional<std::string>(c.kind) : std::nullopt) << what;
  }
}

TEST(StartkitManifest, FindItemTakesTheFirstWithTheId) {
  auto m = sk::load_manifest(kStartkit + R"(
[[items]]
id = "a"
label = "first"

[[items]]
id = "a"
label = "second"
)");
  ASSERT_TRUE(m) << m.error().full();
  ASSERT_NE(sk::find_item(*m, "a"), nullptr);
  EXPECT_EQ(sk::find_item(*m, "a")->label, "first");
  EXPECT_EQ(sk::find_item(*m, "A"), nullptr);
  EXPECT_EQ(sk::find_item(*m, ""), nullptr);
}

TEST(StartkitManifest, TimeLimitIsCapped) {
  auto m = sk::load_manifest(kStartkit + "[runner]\ndefault_timeout_secs = 9223372036854775807\n");
  ASSERT_TRUE(m) << m.error().full();
  EXPECT_GT(m->runner.script_time_limit(), std::chrono::hours(24 * 365 * 50));
  EXPECT_LT(m->runner.script_time_limit(), std::chrono::hours(24 * 365 * 200));
}

}  // namespace
