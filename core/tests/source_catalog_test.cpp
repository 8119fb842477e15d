#include "agent_detection/source_catalog.hpp"

#include "testing/outcome.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using common::Platform;
namespace ad = common::agent_detection;
using ::testing::ElementsAre;

TEST(SourceCatalog, BuiltInTextReads) {
  auto catalog = ad::source_catalog();
  ASSERT_TRUE(catalog) << catalog.error().full();
  ASSERT_EQ(catalog->agents.size(), 2u);
  const ad::AgentCommandSpec& codex = catalog->agents.at("codex");
  EXPECT_EQ(codex.program, "codex");
  EXPECT_EQ(codex.version_arg, "--version");
  ASSERT_EQ(codex.sources.size(), 2u);
  const ad::AgentSourceSpec& npm = codex.sources.at("npm_global");
  EXPECT_EQ(npm.label, "npm global");
  EXPECT_EQ(npm.install.macos, "npm install -g @openai/codex@latest");
  EXPECT_EQ(npm.install.linux, npm.install.macos);
  EXPECT_EQ(npm.install.windows, npm.install.macos);
  const ad::AgentSourceSpec& bun = codex.sources.at("bun_global");
  EXPECT_EQ(bun.label, "Bun global");
  EXPECT_FALSE(bun.install.macos || bun.install.linux || bun.install.windows);
  EXPECT_EQ(catalog->agents.at("claude").sources.size(), 1u);
  EXPECT_EQ(ad::default_version_arg(), "--version");
}

TEST(SourceCatalog, PackagesAndNpmInstall) {
  struct Case {
    const char* agent;
    const char* source;
    std::optional<std::string> package;
  };
  const Case cases[] = {
      {"codex", "npm_global", "@openai/codex"},
      {"codex", "bun_global", "@openai/codex"},
      {"claude", "npm_global", "@anthropic-ai/claude-code"},
      {"claude", "bun_global", std::nullopt},
      {"claude-desktop", "npm_global", std::nullopt},
      {"Codex", "npm_global", std::nullopt},  // ids are compared exactly
      {"codex", "native", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ad::source_package(c.agent, c.source), c.package) << c.agent << c.source;

  struct NpmCase {
    const char* agent;
    bool npm;
  };
  const NpmCase npm_cases[] = {
      {"codex", true}, {"claude", true}, {"claude-desktop", false}, {"codex-desktop", false}, {"gemini", false}};
  for (const NpmCase& c : npm_cases) EXPECT_EQ(ad::agent_uses_npm_install(c.agent), c.npm) << c.agent;
}

TEST(SourceCatalog, CommandTemplatesPerPlatform) {
  struct Case {
    const char* agent;
    const char* source;
    const char* action;
    std::optional<std::string> command;
  };
  const Case cases[] = {
      {"codex", "bun_global", "install", std::nullopt},
      {"codex", "bun_global", "upgrade", "bun add -g @openai/codex@latest"},
      {"codex", "npm_global", "install", "npm install -g @openai/codex@latest"},
      {"claude", "npm_global", "upgrade", "npm install -g @anthropic-ai/claude-code@latest"},
      {"claude", "native", "install", std::nullopt},
      {"codex", "native", "install", std::nullopt},
      {"codex", "npm_global", "Install", std::nullopt},
      {"codex", "npm_global", "remove", std::nullopt},
      {"codex", "npm_global", "", std::nullopt},
      {"gemini", "npm_global", "install", std::nullopt},
  };
  for (Platform p : {Platform::MacOS, Platform::Windows, Platform::Linux}) {
    for (const Case& c : cases) {
      EXPECT_EQ(ad::source_command_template(c.agent, c.source, c.action, p), c.command)
          << c.agent << " " << c.source << " " << c.action << " " << common::platform_name(p);
    }
  }

  // No fallback to another platform's entry.
  auto only_mac = ad::parse_source_catalog(R"(
[agents.a]
program = "a"
[agents.a.sources.s.install]
macos = "brew install a"
)");
  ASSERT_TRUE(only_mac) << only_mac.error().full();
  EXPECT_EQ(ad::source_command_template(*only_mac, "a", "s", "install", Platform::MacOS), "brew install a");
  EXPECT_EQ(ad::source_command_template(*only_mac, "a", "s", "install", Platform::Linux), std::nullopt);
  EXPECT_EQ(ad::source_command_template(*only_mac, "a", "s", "install", Platform::Windows), std::nullopt);
}

TEST(SourceCatalog, CommandSpecFallsBackToTheAgentCatalog) {
  auto catalog = ad::source_catalog();
  ASSERT_TRUE(catalog);
  auto codex = ad::agent_command_spec(*catalog, "codex");
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->program, "codex");
  EXPECT_EQ(codex->version_arg, "--version");
  EXPECT_EQ(codex->sources.size(), 2u);

  struct Case {
    const char* id;
    Platform platform;
    const char* program;
  };
  const Case cases[] = {
      {"claude-desktop", Platform::MacOS, "open"},
      {"claude-desktop", Platform::Linux, "open"},  // platform support plays no part
      {"claude-desktop", Platform::Windows, "Start-Process"},
      {"codex-desktop", Platform::MacOS, "open"},
  };
  for (const Case& c : cases) {
    auto spec = ad::agent_command_spec(*catalog, c.id, c.platform);
    ASSERT_TRUE(spec) << c.id;
    EXPECT_EQ(spec->program, c.program) << c.id;
    EXPECT_EQ(spec->version_arg, "--version");
    EXPECT_TRUE(spec->sources.empty());
  }

  auto missing = ad::agent_command_spec(*catalog, "gemini");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(), "agent 'gemini' not found");

  // A catalog without agents: every lookup is absent, the command description comes from the agent catalog.
  auto empty = ad::parse_source_catalog("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->agents.empty());
  EXPECT_EQ(ad::source_package(*empty, "codex", "npm_global"), std::nullopt);
  EXPECT_FALSE(ad::agent_uses_npm_install(*empty, "codex"));
  auto claude = ad::agent_command_spec(*empty, "claude");
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->program, "claude");
  EXPECT_TRUE(claude->sources.empty());
}

TEST(SourceCatalog, ReadingRules) {
  struct Case {
    const char* toml;
    const char* error;  // nullptr: reads
  };
  const Case cases[] = {
      {"[agents.a]\nprogram = \"a\"\n", nullptr},
      {"[agents.a]\nprogram = \"a\"\npriority = 3\n[extra]\nx = 1\n", nullptr},
      {"[agents.a]\nversion_arg = \"-v\"\n", "missing field `program`"},
      {"[agents.a]\nprogram = 1\n", "invalid type: integer, expected a string"},
      {"agents = \"x\"\n", "invalid type: string, expected a map"},
      {"[agents]\na = \"x\"\n", "invalid type: string, expected struct AgentCommandSpec"},
      {"[agents]\na = []\n", "invalid length 0, expected struct AgentCommandSpec with 3 elements"},
      {"[agents]\na = [\"a\"]\n", nullptr},
      {"[agents]\na = [\"a\", \"-V\", {}, \"ignored\"]\n", nullptr},
      {"[agents.a]\nprogram = \"a\"\n[agents.a.sources]\ns = 1\n", "invalid type: integer, expected struct AgentSourceSpec"},
      {"[agents.a]\nprogram = \"a\"\n[agents.a.sources.s]\ninstall = 1\n",
       "invalid type: integer, expected struct PlatformCommand"},
      {"[agents.a]\nprogram = \"a\"\nprogram = \"b\"\n", "invalid TOML at line 3"},
      {"[agents.a\n", "invalid TOML"},
  };
  for (const Case& c : cases) {
    auto r = ad::parse_source_catalog(c.toml);
    EXPECT_TRUE(korvane_testing::outcome_is(r, c.error)) << c.toml;
    if (!r) {
      EXPECT_EQ(r.error().message(), "parse agent-sources.toml");
    }
  }
  auto arrays = ad::parse_source_catalog(R"(
[agents]
a = ["prog", "-V", { s = ["L", "pkg", ["m"], [] ] }]
)");
  ASSERT_TRUE(arrays) << arrays.error().full();
  const ad::AgentCommandSpec& a = arrays->agents.at("a");
  EXPECT_EQ(a.version_arg, "-V");
  EXPECT_EQ(a.sources.at("s").package, "pkg");
  EXPECT_EQ(a.sources.at("s").install.macos, "m");
  EXPECT_EQ(a.sources.at("s").install.linux, std::nullopt);

  auto no_version = ad::parse_source_catalog("[agents.a]\nprogram = \"a\"\n");
  ASSERT_TRUE(no_version);
  EXPECT_EQ(no_version->agents.at("a").version_arg, "--version");
}

}  // namespace
