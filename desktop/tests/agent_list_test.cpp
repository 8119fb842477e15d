#include "onboarding/agents.hpp"

#include "support/record.hpp"

#include <gtest/gtest.h>

namespace {

namespace ob = korvane_desktop::onboarding;
using common::Platform;
using common::resources::AgentDef;

std::string ids_of(const std::vector<ob::AgentSummary>& list) {
  std::string out;
  for (const auto& s : list) out += (out.empty() ? "" : ",") + s.id;
  return out;
}

TEST(ListAgents, MacosAnswersTheWholeCatalogWithEveryKey) {
  const auto json = ob::to_json(ob::list_agents(Platform::MacOS));
  ASSERT_EQ(json.size(), 4u);
  const std::string expected_cli =
      R"({"id":"claude","display_name":"Claude Code","description":"Anthropic Claude Code","install_type":"npm",)"
      R"("pty_command":"claude code --permission-mode acceptEdits","direct_only":false,"download_url":null})";
  EXPECT_EQ(common::record::dump(json[0]), expected_cli);
  const std::string expected_desktop =
      R"({"id":"claude-desktop","display_name":"Claude Desktop","description":"Anthropic Claude desktop app",)"
      R"("install_type":null,"pty_command":"open -a Claude","direct_only":true,"download_url":")" +
      *common::resources::agent_by_id("claude-desktop")->download_urls.macos_x64 + R"("})";
  EXPECT_EQ(common::record::dump(json[1]), expected_desktop);
  EXPECT_EQ(common::record::dump(json[2]),
            R"({"id":"codex","display_name":"Codex CLI","description":"OpenAI Codex CLI","install_type":"npm",)"
            R"("pty_command":"codex","direct_only":false,"download_url":null})");
  EXPECT_EQ(json[3]["id"], "codex-desktop");
  EXPECT_EQ(json[3]["pty_command"], "open -a Codex");
  EXPECT_EQ(json[3]["download_url"], *common::resources::agent_by_id("codex-desktop")->download_urls.macos_x64);
}

TEST(ListAgents, OnlyEntriesForThePlatform) {
  EXPECT_EQ(ids_of(ob::list_agents(Platform::Linux)), "claude,codex");
  const auto windows = ob::list_agents(Platform::Windows);
  EXPECT_EQ(ids_of(windows), "claude,claude-desktop,codex,codex-desktop");
  EXPECT_EQ(windows[1].pty_command, "Start-Process Claude");
  EXPECT_EQ(windows[3].download_url, common::resources::agent_by_id("codex-desktop")->download_urls.windows_x64);

  std::vector<AgentDef> catalog(3);
  catalog[0].id = "win-only";
  catalog[0].platforms = {"windows"};
  catalog[1].id = "everywhere";
  catalog[2].id = "mac-and-linux";
  catalog[2].platforms = {"macos", "linux"};
  EXPECT_EQ(ids_of(ob::list_agents(catalog, Platform::MacOS)), "everywhere,mac-and-linux");
  EXPECT_EQ(ids_of(ob::list_agents(catalog, Platform::Windows)), "win-only,everywhere");
  EXPECT_EQ(ob::to_json(ob::list_agents({}, Platform::MacOS)).dump(), "[]");
}

TEST(ProgramFromCommand, FirstWordWithoutQuotes) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"claude code --permission-mode acceptEdits", "claude"},
      {"codex", "codex"},
      {"open -a Claude", "open"},
      {"  \t codex  --yolo", "codex"},
      {"\xE2\x80\x83" "codex", "codex"},  // leading em space
      {"\"/opt/my tools/claude\" code", "/opt/my"},
      {"\"claude\" code", "claude"},
      {"'codex'", "codex"},
      {"\"'codex'\"", "codex"},
      {"co\"dex", "co\"dex"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\"\" codex", std::nullopt},
      {"'\"' codex", std::nullopt},
  };
  for (const auto& [line, expected] : cases) {
    EXPECT_EQ(ob::program_from_command(line), expected) << "line: " << line;
  }
}

TEST(FinishOnboarding, ClearsTheFlagWhenThereIsOne) {
  std::atomic<bool> active{true};
  EXPECT_TRUE(ob::finish_onboarding(&active).is_null());
  EXPECT_FALSE(active.load());
  EXPECT_TRUE(ob::finish_onboarding(&active).is_null());
  EXPECT_FALSE(active.load());
  EXPECT_TRUE(ob::finish_onboarding(nullptr).is_null());
}

}  // namespace
