/*
 * Tests for the built-in agent catalog and the reader behind it. They check the built-in list's
 * order and fields, exact-id and alias lookups, per-platform support and terminal commands, and
 * which entries parse_agent_catalog accepts or rejects, with each error prefixed by the catalog
 * file name. Lookups run both on the built-in catalog and on lists parsed from text.
 * parse_agent_catalog_or_abort is shown to end the process with that same message.
 */
#include "resources/agents.hpp"

#include "testing/outcome.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using common::Platform;
namespace resources = common::resources;
using ::testing::ElementsAre;
using ::testing::StartsWith;

const char* id_of(const resources::AgentDef* a) { return a ? a->id.c_str() : "<none>"; }

// agent_ids keeps the document's order, and the built-in list has exactly four entries, with
// claude first.
TEST(AgentCatalog, BuiltInDocumentParsesInOrder) {
  EXPECT_THAT(resources::agent_ids(), ElementsAre("claude", "claude-desktop", "codex", "codex-desktop"));
  ASSERT_EQ(resources::AGENTS.size(), 4u);

  const resources::AgentDef& claude = resources::AGENTS[0];
  EXPECT_EQ(claude.display_name, "Claude Code");
  EXPECT_EQ(claude.description, "Anthropic Claude Code");
  EXPECT_THAT(claude.aliases, ElementsAre("claude", "claude-code"));
  EXPECT_FALSE(claude.direct_only);
  ASSERT_TRUE(claude.install);
  EXPECT_EQ(claude.install->type, "npm");
  EXPECT_EQ(claude.acp.program, "claude");
  ASSERT_TRUE(claude.global_config);
  EXPECT_EQ(claude.global_config->settings_path_legacy, ".claude/settings.json");
  // mcp_entry is kept as raw JSON, with the {mcp_url} placeholder left unexpanded by the reader.
  EXPECT_EQ(claude.global_config->mcp_entry.dump(), R"({"type":"http","url":"{mcp_url}"})");
  EXPECT_FALSE(claude.global_config->skill_filename);

  const resources::AgentDef& codex = *resources::agent_by_id("codex");
  EXPECT_EQ(codex.global_config->settings_format, "toml");
  EXPECT_EQ(codex.global_config->mcp_entry.dump(), R"({"url":"{mcp_url}"})");
  EXPECT_EQ(codex.global_config->project_skill_dir, ".agents/skills/agent-collaboration");

  // Both desktop entries are direct_only, carry no install or global config, have an empty acp
  // program and give an https link for all four platform and architecture pairs.
  for (const char* id : {"claude-desktop", "codex-desktop"}) {
    const resources::AgentDef& app = *resources::agent_by_id(id);
    EXPECT_TRUE(app.direct_only);
    EXPECT_FALSE(app.install);
    EXPECT_FALSE(app.global_config);
    EXPECT_EQ(app.acp.program, "");
    for (const auto* link : {&app.download_urls.macos_x64, &app.download_urls.macos_aarch64,
                             &app.download_urls.windows_x64, &app.download_urls.windows_arm64}) {
      ASSERT_TRUE(link->has_value()) << id;
      EXPECT_THAT(**link, StartsWith("https://")) << id;
    }
  }
  // Links may be shared: one link serves both Mac architectures for claude-desktop and both
  // Windows ones for codex-desktop, while the other platform has separate links.
  const auto& claude_links = resources::agent_by_id("claude-desktop")->download_urls;
  EXPECT_EQ(claude_links.macos_x64, claude_links.macos_aarch64);
  EXPECT_NE(claude_links.windows_x64, claude_links.windows_arm64);
  const auto& codex_links = resources::agent_by_id("codex-desktop")->download_urls;
  EXPECT_NE(codex_links.macos_x64, codex_links.macos_aarch64);
  EXPECT_EQ(codex_links.windows_x64, codex_links.windows_arm64);
}

// agent_by_alias trims white space, Unicode spaces included, and lowercases before comparing
// names, while agent_by_id needs the exact id. Names such as claude-app, codex-app and
// openai-codex resolve only through aliases, and empty or all-blank names match nothing.
TEST(AgentCatalog, Lookups) {
  struct Case {
    std::string name;
    const char* by_alias;
    const char* by_id;
  };
  const Case cases[] = {
      {"claude-app", "claude-desktop", "<none>"},
      {"  CLAUDE-APP \t", "claude-desktop", "<none>"},
      {"\u3000Claude-App\u00A0", "claude-desktop", "<none>"},  // Unicode white space around it
      {"CLAUDE", "claude", "<none>"},
      {"claude", "claude", "claude"},
      {"openai-codex", "codex", "<none>"},
      {"codex", "codex", "codex"},
      {"Codex", "codex", "<none>"},
      {" codex", "codex", "<none>"},
      {"codex-desktop", "codex-desktop", "codex-desktop"},
      {"CODEX-APP", "codex-desktop", "<none>"},
      {"\u212Aodex", "<none>", "<none>"},                // KELVIN SIGN lowers to k, not c
      {"CLAUDE-CODE", "claude", "<none>"},
      {"claude\u200B", "<none>", "<none>"},              // zero width space is not trimmed
      {"", "<none>", "<none>"},
      {"   ", "<none>", "<none>"},
      {"gemini", "<none>", "<none>"},
  };
  // Both lookups run on every name, so each row pins down alias and id behaviour together.
  for (const Case& c : cases) {
    EXPECT_STREQ(id_of(resources::agent_by_alias(c.name)), c.by_alias) << c.name;
    EXPECT_STREQ(id_of(resources::agent_by_id(c.name)), c.by_id) << c.name;
  }
}

TEST(AgentCatalog, FullLowerCasingReachesAsciiAliases) {
  // An alias with a k matches a name written with KELVIN SIGN.
  auto list = resources::parse_agent_catalog(
      R"([{"id":"kimi","display_name":"K","description":"d","acp":{"program":"k"},"pty":{"command":"k"}}])");
  // The entry declares no aliases, so the alias lookup also compares against the id; the
  // list-taking overloads search this parsed list instead of the built-in one.
  ASSERT_TRUE(list) << list.error().full();
  EXPECT_STREQ(id_of(resources::agent_by_alias(*list, "\u212AIMI")), "kimi");
  EXPECT_STREQ(id_of(resources::agent_by_alias(*list, " KIMI ")), "kimi");
}

// Both methods take a platform argument; a desktop entry reports Linux as unsupported yet still
// returns its fallback command, so a command says nothing about support.
TEST(AgentCatalog, PlatformSupportAndTerminalCommands) {
  struct Case {
    const char* id;
    Platform platform;
    bool supported;
    const char* command;
  };
  const Case cases[] = {
      {"claude", Platform::MacOS, true, "claude code --permission-mode acceptEdits"},
      {"claude", Platform::Windows, true, "claude code --permission-mode acceptEdits"},
      {"claude", Platform::Linux, true, "claude code --permission-mode acceptEdits"},
      {"claude-desktop", Platform::MacOS, true, "open -a Claude"},
      {"claude-desktop", Platform::Windows, true, "Start-Process Claude"},
      {"claude-desktop", Platform::Linux, false, "open -a Claude"},
      {"codex", Platform::Linux, true, "codex"},
      {"codex-desktop", Platform::MacOS, true, "open -a Codex"},
      {"codex-desktop", Platform::Windows, true, "Start-Process Codex"},
      {"codex-desktop", Platform::Linux, false, "open -a Codex"},
  };
  for (const Case& c : cases) {
    const resources::AgentDef* a = resources::agent_by_id(c.id);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->supports_current_platform(c.platform), c.supported) << c.id;
    EXPECT_EQ(a->pty_command_for_current_platform(c.platform), c.command) << c.id;
  }
  // The build's own platform is the default.
  EXPECT_FALSE(resources::agent_by_id("claude-desktop")->supports_current_platform());
}

// Required: id, display_name, description, acp and pty. install and global_config may be null,
// while download_urls, aliases, direct_only and platform_commands may be left out but not set to
// null. A 4-element acp array reads while 1, 2 or 6 elements fail, a 10-element entry array reads
// while 9 fails, and global_config needs mcp_entry.
TEST(AgentCatalog, EntryReadingRules) {
  const std::string minimal = R"("id":"x","display_name":"X","description":"d")";
  struct Case {
    std::string json;
    const char* error;  // nullptr: reads
  };
  const Case cases[] = {
      {"[{" + minimal + R"(,"acp":{"program":"p"},"pty":{"command":"c"}}])", nullptr},
      {"[{" + minimal + R"(,"acp":{"program":"p"},"pty":{"command":"c"},"install":null,"global_config":null}])",
       nullptr},
      {"[{" + minimal + R"(,"pty":{"command":"c"}}])", "missing field `acp`"},
      {"[{" + minimal + R"(,"acp":{"program":"p"}}])", "missing field `pty`"},
      {"[{" + minimal + R"(,"acp":{"program":"p"},"pty":{"command":"c"},"download_urls":null}])",
       "invalid type: null, expected struct AgentDownloadUrls"},
      {"[{" + minimal + R"(,"acp":{"program":"p"},"pty":{"command":"c"},"aliases":null}])",
       "invalid type: null, expected a sequence"},
      {"[{" + minimal + R"(,"acp":{"program":"p"},"pty":{"command":"c"},"direct_only":null}])",
       "invalid type: null, expected a boolean"},
      {"[{" + minimal + R"(,"acp":{"program":"p"},"pty":{"command":"c","platform_commands":null}}])",
       "invalid type: null, expected a map"},
      {"[{" + minimal + R"(,"id":"y","acp":{"program":"p"},"pty":{"command":"c"}}])", "duplicate field `id`"},
      {"[{" + minimal + R"(,"acp":["p",[],null,null],"pty":{"command":"c"}}])", nullptr},
      {"[{" + minimal + R"(,"acp":["p"],"pty":{"command":"c"}}])",
       "invalid length 1, expected struct AgentAcpConfig with 5 elements"},
      {"[{" + minimal + R"(,"acp":["p",[]],"pty":{"command":"c"}}])",
       "invalid length 2, expected struct AgentAcpConfig with 5 elements"},
      {"[{" + minimal + R"(,"acp":["p",[],null,null,null,"x"],"pty":{"command":"c"}}])",
       "invalid length 6, expected fewer elements in array"},
      {R"([["x","X","d",[],[],false,{},null,["p",[],null,null],["c"]]])", nullptr},
      {R"([["x","X","d",[],[],false,{},null,["p",[],null,null]]])",
       "invalid length 9, expected struct AgentDef with 11 elements"},
      {"[{" + minimal + R"(,"acp":{"program":"p"},"pty":{"command":"c"}}] x)", "trailing characters"},
      {"[{" + minimal + R"(,"acp":{"program":"p"},"pty":{"command":"c"}}]  )", nullptr},
      {"[{" + minimal +
           R"(,"acp":{"program":"p"},"pty":{"command":"c"},"global_config":{"settings_path":"s","mcp_key":"k"}}])",
       "missing field `mcp_entry`"},
  };
  // Every failure's full message starts with the catalog prefix and then the expected text.
  for (const Case& c : cases) {
    auto r = resources::parse_agent_catalog(c.json);
    EXPECT_TRUE(korvane_testing::outcome_is(r, c.error)) << c.json;
    if (!r && c.error) {
      EXPECT_THAT(r.error().full(), StartsWith(std::string("Failed to parse agents.json: ") + c.error));
    }
  }
}

TEST(AgentCatalogDeathTest, AnUnreadableCatalogStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(resources::parse_agent_catalog_or_abort(R"([{"id":"x"}])"),
               "^Failed to parse agents.json: missing field `display_name` at line 1 column 2\n$");
  EXPECT_DEATH(resources::parse_agent_catalog_or_abort("[]\n  trailing"),
               "^Failed to parse agents.json: trailing characters at line 2 column 3\n$");
}

// Omitted fields read as empty or false, an explicit null mcp_entry is kept as a JSON null, and a
// platform entry in platform_commands replaces command even when empty; entries with duplicate ids
// are both kept in the list.
TEST(AgentCatalog, DefaultsNullsAndPlatformCommands) {
  auto list = resources::parse_agent_catalog(R"([
    {"id":"a","display_name":"A","description":"d","acp":{"program":"p"},
     "pty":{"command":"fallback","platform_commands":{"linux":""}},
     "global_config":{"settings_path":"s","mcp_key":"k","mcp_entry":null}},
    {"id":"a","display_name":"Second","description":"d","acp":{"program":"p"},"pty":{"command":"c"}}
  ])");
  ASSERT_TRUE(list) << list.error().full();
  const resources::AgentDef& a = (*list)[0];
  EXPECT_TRUE(a.aliases.empty());
  EXPECT_TRUE(a.platforms.empty());
  EXPECT_FALSE(a.direct_only);
  EXPECT_FALSE(a.download_urls.macos_x64 || a.download_urls.macos_aarch64 || a.download_urls.windows_x64 ||
               a.download_urls.windows_arm64);
  EXPECT_FALSE(a.install);
  ASSERT_TRUE(a.global_config);
  EXPECT_TRUE(a.global_config->mcp_entry.is_null());  // present, null
  // An empty entry for the platform wins over `command`.
  EXPECT_EQ(a.pty_command_for_current_platform(Platform::Linux), "");
  EXPECT_EQ(a.pty_command_for_current_platform(Platform::MacOS), "fallback");
  // Two entries with one id: both lookups find the first.
  EXPECT_EQ(resources::agent_by_id(*list, "a")->display_name, "A");
  // The alias lookup lowercases A to a and matches it against the id, since neither entry has
  // aliases.
  EXPECT_EQ(resources::agent_by_alias(*list, "A")->display_name, "A");
}

}  // namespace
