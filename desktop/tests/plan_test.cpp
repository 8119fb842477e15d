/*
 * Checks how Startkit onboarding choices are parsed and how a manifest becomes an install plan.
 * Choices come in as JSON, either an object with named keys or a positional array, and are read
 * strictly. A manifest is TOML: a `[startkit]` header plus `[[items]]` entries, each with include
 * conditions, dependencies and a platform list. Planning picks the items whose conditions hold,
 * adds what they depend on, checks those dependencies, and orders the result with dependencies
 * first. The tests use both the built-in manifest through `startkit_plan` and small manifests
 * built from text through `load_manifest` and `plan_from_manifest`.
 */
#include "startkit/plan.hpp"

#include "testing/outcome.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace sk = korvane_desktop::startkit;
using common::Platform;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Ids = std::vector<std::string>;

// The smallest valid header. Tests append items built by `item` to it.
const std::string kStartkit = "[startkit]\nid = \"m\"\nname = \"M\"\nschema = 1\nversion = \"1\"\n";

sk::StartkitChoices choices_of(Ids agents) {
  sk::StartkitChoices c;
  c.agents = std::move(agents);
  return c;
}

// Defaults are: source "cn", toolchain mode "system", and shell path false. Object keys are
// camelCase, and snake_case `toolchain_mode` is ignored like any unknown key. The array form is
// positional (agents, source, mode, shell path), and trailing entries may be left out.
TEST(StartkitChoices, ObjectAndArrayForms) {
  struct Case {
    const char* json;
    Ids agents;
    const char* source;
    const char* mode;
    bool shell_path;
  };
  const Case cases[] = {
      {"{}", {}, "cn", "system", false},
      {"[]", {}, "cn", "system", false},
      {R"({"agents":["codex"],"source":"global","toolchainMode":"managed","shellPath":true})", {"codex"}, "global",
       "managed", true},
      {R"({"agents":["codex"],"unknown":null,"toolchain_mode":"managed"})", {"codex"}, "cn", "system", false},
      {R"([["codex"]])", {"codex"}, "cn", "system", false},
      {R"([["codex"],"global"])", {"codex"}, "global", "system", false},
      {R"([["codex"],"global","managed",true])", {"codex"}, "global", "managed", true},
      {R"({"source":"mirror"})", {}, "mirror", "system", false},
  };
  for (const Case& c : cases) {
    auto r = sk::parse_choices(c.json);
    ASSERT_TRUE(r) << c.json << ": " << r.error().full();
    EXPECT_EQ(r->agents, c.agents) << c.json;
    EXPECT_EQ(r->source, c.source) << c.json;
    EXPECT_EQ(r->toolchain_mode.name(), c.mode) << c.json;
    EXPECT_EQ(r->shell_path, c.shell_path) << c.json;
  }
}

// Null never falls back to a default; it is a type error. A sixth positional entry is refused, and
// so is a key given twice.
TEST(StartkitChoices, StrictTypesAndNullRefused) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"source":null})", "invalid type: null, expected a string"},
      {R"({"agents":null})", "invalid type: null, expected a sequence"},
      {R"({"toolchainMode":null})", "invalid type: null, expected a string"},
      {R"({"shellPath":null})", "invalid type: null, expected a boolean"},
      {R"({"shellPath":"true"})", "invalid type: string, expected a boolean"},
      {R"({"shellPath":1})", "invalid type: integer, expected a boolean"},
      {R"({"agents":"codex"})", "invalid type: string, expected a sequence"},
      {R"({"agents":["codex",null]})", "invalid type: null, expected a string"},
      {R"({"source":1})", "invalid type: integer, expected a string"},
      {R"(["codex"])", "invalid type: string, expected a sequence"},
      {R"([["codex"],"global","system",false,"extra"])", "invalid length 5, expected fewer elements in array"},
      {R"([null])", "invalid type: null, expected a sequence"},
      {R"("codex")", "invalid type: string, expected struct StartkitChoices"},
      {R"(null)", "invalid type: null, expected struct StartkitChoices"},
      {R"(true)", "invalid type: boolean, expected struct StartkitChoices"},
      {R"({"source":"cn","source":"global"})", "duplicate field `source`"},
  };
  for (const Case& c : cases) EXPECT_TRUE(korvane_testing::outcome_is(sk::parse_choices(c.json), c.error)) << c.json;
  // An already parsed document reads by the same rules.
  auto parsed = sk::read_choices(nlohmann::json::parse(R"({"shellPath":null})"));
  ASSERT_FALSE(parsed);
  EXPECT_THAT(parsed.error().full(), HasSubstr("invalid type: null, expected a boolean"));
  auto good = sk::read_choices(nlohmann::json::parse(R"([["claude"],"global"])"));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->source, "global");
}

// Only the two known agent ids produce items, and each pulls in the Node.js item ahead of it. The
// order follows the manifest, not the request: {"claude","codex"} still gives codex first. Unknown
// ids add nothing, and the result is the same on all three platforms.
TEST(StartkitPlan, BuiltInManifestOnEachPlatform) {
  struct Case {
    Ids agents;
    Ids item_ids;
  };
  const Case cases[] = {
      {{}, {}},
      {{"codex"}, {"essentials.node", "agents.codex.cli"}},
      {{"claude"}, {"essentials.node", "agents.claude.cli"}},
      {{"codex", "claude"}, {"essentials.node", "agents.codex.cli", "agents.claude.cli"}},
      {{"claude", "codex"}, {"essentials.node", "agents.codex.cli", "agents.claude.cli"}},  // manifest order
      {{"claude-desktop"}, {}},
      {{"gemini"}, {}},
  };
  for (Platform platform : {Platform::MacOS, Platform::Linux, Platform::Windows}) {
    for (const Case& c : cases) {
      auto plan = sk::startkit_plan(choices_of(c.agents), platform);
      ASSERT_TRUE(plan) << plan.error().full();
      EXPECT_EQ(plan->platform, common::platform_name(platform));
      EXPECT_EQ(plan->source, "cn");
      EXPECT_EQ(plan->item_ids, c.item_ids) << common::platform_name(platform);
      // `items` and `item_ids` are parallel lists: same length, same ids at the same index.
      ASSERT_EQ(plan->items.size(), plan->item_ids.size());
      for (std::size_t i = 0; i < plan->items.size(); ++i) EXPECT_EQ(plan->items[i].id, plan->item_ids[i]);
    }
  }
  // source, toolchain mode and shell path change nothing here.
  sk::StartkitChoices other = choices_of({"codex"});
  other.source = "global";
  other.toolchain_mode = common::config::ToolchainMode::Managed;
  other.shell_path = true;
  auto plan = sk::startkit_plan(other, Platform::MacOS);
  ASSERT_TRUE(plan);
  EXPECT_THAT(plan->item_ids, ElementsAre("essentials.node", "agents.codex.cli"));
  EXPECT_EQ(plan->source, "global");
}

// This pins the exact JSON shape of a plan, including camelCase keys and explicit nulls. An empty
// selection still reports platform and source, with empty lists.
TEST(StartkitPlan, JsonText) {
  auto plan = sk::startkit_plan(choices_of({"codex"}), Platform::MacOS);
  ASSERT_TRUE(plan);
  EXPECT_EQ(
      common::record::dump(sk::to_json(*plan)),
      R"({"platform":"macos","source":"cn","itemIds":["essentials.node","agents.codex.cli"],"items":[)"
      R"({"id":"essentials.node","label":"Node.js","group":"computer","category":"essentials","description":"System Node.js runtime for Claude Code and Codex CLI.","severity":"blocker","kind":null,"managed":false,"hasRepair":false,"secret":false,"settingsKey":null},)"
      R"({"id":"agents.codex.cli","label":"Codex CLI","group":"agents","category":"agents","description":"OpenAI Codex CLI from PATH or Startkit npm install.","severity":"blocker","kind":null,"managed":false,"hasRepair":false,"secret":false,"settingsKey":null}]})");
  auto empty = sk::startkit_plan(sk::StartkitChoices{}, Platform::MacOS);
  ASSERT_TRUE(empty);
  EXPECT_EQ(common::record::dump(sk::to_json(*empty)), R"({"platform":"macos","source":"cn","itemIds":[],"items":[]})");
}

// One manifest item as TOML.
std::string item(const std::string& id, const std::string& include_if, const std::string& depends_on = "[]",
                 const std::string& platforms = "[]") {
  return "[[items]]\nid = \"" + id + "\"\nlabel = \"" + id + "\"\ninclude_if = " + include_if +
         "\ndepends_on = " + depends_on + "\nplatforms = " + platforms + "\n";
}

// The cases show the condition rules. "toolchain:system" holds for every mode except exactly
// "managed", so "Managed" and "" count as system. "agent:any" holds once any agent is chosen,
// whatever its id. "agent:" holds only for an empty id. Unrecognised tokens never hold. "helper"
// has empty conditions and is included only because "uses-helper" depends on it; naming it twice
// in `depends_on` does not list it twice. Off Windows, "win-only" is dropped by its platform list,
// yet "needs-win" is still planned without it.
TEST(StartkitPlan, ConditionsDependenciesAndPlatforms) {
  const std::string manifest = kStartkit +                                   //
                               item("sys", R"(["toolchain:system"])") +         //
                               item("managed", R"(["toolchain:managed"])") +    //
                               item("any", R"(["agent:any"])") +                //
                               item("empty-agent", R"(["agent:"])") +           //
                               item("shell", R"(["shell_path:true"])") +        //
                               item("never", R"(["Always", "agent", "bogus"])") +
                               item("helper", "[]") +                           //
                               item("uses-helper", R"(["always"])", R"(["helper", "helper"])") +
                               item("win-only", R"(["always"])", "[]", R"(["windows"])") +
                               item("needs-win", R"(["always"])", R"(["win-only"])");
  struct Case {
    const char* name;
    sk::StartkitChoices choices;
    const char* platform;
    Ids ids;
  };
  auto with_mode = [](const char* mode) {
    sk::StartkitChoices c;
    c.toolchain_mode = common::config::ToolchainMode::from_choice(mode);
    return c;
  };
  sk::StartkitChoices shell;
  shell.shell_path = true;
  const Case cases[] = {
      {"system", with_mode("system"), "macos", {"sys", "helper", "uses-helper", "needs-win"}},
      {"Managed is not managed", with_mode("Managed"), "macos", {"sys", "helper", "uses-helper", "needs-win"}},
      {"empty mode", with_mode(""), "macos", {"sys", "helper", "uses-helper", "needs-win"}},
      {"managed", with_mode("managed"), "macos", {"managed", "helper", "uses-helper", "needs-win"}},
      {"unknown agent still counts for any", choices_of({"nobody"}), "macos",
       {"sys", "any", "helper", "uses-helper", "needs-win"}},
      {"an agent named any", choices_of({"any"}), "macos", {"sys", "any", "helper", "uses-helper", "needs-win"}},
      {"empty agent id", choices_of({""}), "macos",
       {"sys", "any", "empty-agent", "helper", "uses-helper", "needs-win"}},
      {"shell path", shell, "macos", {"sys", "shell", "helper", "uses-helper", "needs-win"}},
      {"windows keeps the dependency", with_mode("system"), "windows",
       {"sys", "helper", "uses-helper", "win-only", "needs-win"}},
  };
  auto m = sk::load_manifest(manifest);
  ASSERT_TRUE(m) << m.error().full();
  for (const Case& c : cases) {
    auto plan = sk::plan_from_manifest(*m, c.choices, c.platform);
    ASSERT_TRUE(plan) << c.name << ": " << plan.error().full();
    EXPECT_EQ(plan->item_ids, c.ids) << c.name;
  }
}

// In the plan, dependencies come before dependents even when they are declared later, so bottom,
// middle, top runs the reverse of the declaration order. The Node.js item comes first because the
// claude item depends on it implicitly.
TEST(StartkitPlan, DependenciesComeFirst) {
  // Declared after their dependents, and the implicit Node.js dependency.
  const std::string manifest = kStartkit +                                       //
                               item("agents.claude.cli", R"(["agent:claude"])") +  //
                               item("agents.gemini.cli", R"(["agent:gemini"])") +  //
                               item("top", R"(["always"])", R"(["middle"])") +     //
                               item("middle", "[]", R"(["bottom"])") +             //
                               item("bottom", "[]") +                              //
                               item("essentials.node", "[]");
  auto m = sk::load_manifest(manifest);
  ASSERT_TRUE(m) << m.error().full();
  auto plan = sk::plan_from_manifest(*m, choices_of({"claude", "gemini"}), "linux");
  ASSERT_TRUE(plan) << plan.error().full();
  // gemini has no npm source: no implicit dependency.
  EXPECT_THAT(plan->item_ids, ElementsAre("essentials.node", "agents.claude.cli", "agents.gemini.cli", "bottom",
                                          "middle", "top"));
  // `items[0]` is the claude item, which has no written dependencies, so Node.js comes only from
  // the implicit rule. `items[1]` is gemini and gets nothing.
  EXPECT_THAT(sk::effective_item_dependencies(m->items[0]), ElementsAre("essentials.node"));
  EXPECT_TRUE(sk::effective_item_dependencies(m->items[1]).empty());

  // An explicit essentials.node is not added twice; a repeated one stays as written.
  sk::StartkitItem codex;
  codex.id = "agents.codex.cli";
  codex.depends_on = {"x", "x", "essentials.node"};
  // The implicit Node.js dependency is appended only when it is not already written. Repeated
  // entries are returned exactly as written, not removed.
  EXPECT_THAT(sk::effective_item_dependencies(codex), ElementsAre("x", "x", "essentials.node"));
  sk::StartkitItem short_id;
  short_id.id = "agents.cli";  // too short to hold both the prefix and the suffix
  EXPECT_TRUE(sk::effective_item_dependencies(short_id).empty());
}

// A missing dependency is reported against the item that names it, even when that item was reached
// through another dependency, as 'b' is here. A cycle is reported at the item where it was found,
// and an item that depends on itself counts as a cycle.
TEST(StartkitPlan, DependencyFaults) {
  struct Case {
    const char* name;
    std::string manifest;
    Ids agents;
    const char* error;
  };
  const Case cases[] = {
      {"missing dependency", kStartkit + item("a", R"(["always"])", R"(["essentials.git"])"), {},
       "startkit item 'a' depends on missing 'essentials.git'"},
      {"missing node for an npm tool", kStartkit + item("agents.codex.cli", R"(["agent:codex"])"), {"codex"},
       "startkit item 'agents.codex.cli' depends on missing 'essentials.node'"},
      {"missing dependency of a dependency",
       kStartkit + item("a", R"(["always"])", R"(["b"])") + item("b", "[]", R"(["c"])"), {},
       "startkit item 'b' depends on missing 'c'"},
      {"cycle", kStartkit + item("a", R"(["always"])", R"(["b"])") + item("b", "[]", R"(["a"])"), {},
       "cycle in startkit item dependencies at 'a'"},
      {"self cycle", kStartkit + item("a", R"(["always"])", R"(["a"])"), {},
       "cycle in startkit item dependencies at 'a'"},
  };
  for (const Case& c : cases) {
    auto m = sk::load_manifest(c.manifest);
    ASSERT_TRUE(m) << c.name << ": " << m.error().full();
    auto plan = sk::plan_from_manifest(*m, choices_of(c.agents), "macos");
    ASSERT_FALSE(plan) << c.name;
    EXPECT_EQ(plan.error().message(), c.error) << c.name;
  }
  // Not included, nothing checked.
  auto m = sk::load_manifest(kStartkit + item("a", R"(["agent:codex"])", R"(["nowhere"])"));
  ASSERT_TRUE(m);
  EXPECT_TRUE(sk::plan_from_manifest(*m, choices_of({}), "macos"));

  // A manifest with only a bare `[startkit]` header fails to load. The error names the settings
  // file being read, not the missing keys.
  auto bad = sk::startkit_plan(choices_of({"codex"}), Platform::MacOS, "[startkit]\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "parsing startkit/settings.toml");
}

TEST(StartkitPlan, RepeatedIds) {
  // The earlier item is included with its own dependencies; the ordering
  // follows the later one, and the summary shows the earlier one.
  const std::string manifest = kStartkit + "[[items]]\nid = \"a\"\nlabel = \"first\"\ninclude_if = [\"always\"]\n" +
                               "[[items]]\nid = \"a\"\nlabel = \"second\"\ndepends_on = [\"b\"]\n" + item("b", "[]");
  auto m = sk::load_manifest(manifest);
  ASSERT_TRUE(m);
  // `{}` is the default choices. Of the two items with id "a", only the first has the condition
  // "always", and "b" has empty conditions.
  auto plan = sk::plan_from_manifest(*m, {}, "macos");
  ASSERT_TRUE(plan) << plan.error().full();
  EXPECT_THAT(plan->item_ids, ElementsAre("a"));
  // The earlier "a" has no dependencies, so "b" is not pulled in, and the plan holds only that
  // first "a".
  EXPECT_EQ(plan->items[0].label, "first");
}

}  // namespace
