/*
 * Tests scan_agent_install_status, which turns the requested agent ids into startkit item reports
 * in the order they were requested. It uses two injected coroutines: FakeScan for the CLI reports
 * of ids that have a manifest item, and find_installed for catalog agents, with each lookup
 * recorded in detected_. status() fills in the choices with source "global", uses the default
 * options unless others are given, and blocks on the task. The last tests call detection_report
 * directly to check the not-found message and the found report.
 */
#include "onboarding/install_status.hpp"

#include "runtime/runtime.hpp"
#include "support/record.hpp"
#include "testing/agent_candidate.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

namespace ob = korvane_desktop::onboarding;
namespace sk = korvane_desktop::startkit;
using common::Platform;
using common::agent_detection::AgentCandidate;
using korvane_testing::agent_candidate;
using sk::StartkitItemReport;

// The id comes from agent_tool_item_id; for example "codex" gives "agents.codex.cli", as the
// expected ids below show.
StartkitItemReport item_report(const std::string& agent, const std::string& version) {
  StartkitItemReport r;
  r.id = sk::agent_tool_item_id(agent);
  r.label = agent + " item";
  r.group = "agents";
  r.category = "agents";
  r.status = sk::StartkitItemStatus::Ok;
  r.version = version;
  return r;
}

// Stands in for the installer's scans: reports for the ids that have an item
// in the manifest, deliberately in reverse order, and records what it got.
struct FakeScan {
  std::vector<std::string> ids_seen;
  std::string source_seen;
  bool fail = false;

  // The closure captures this, so the FakeScan must outlive every options object built from it.
  ob::AgentCliReportsScan fn() {
    return [this](const sk::Manifest& manifest, std::vector<std::string> ids,
                  sk::StartkitChoices choices) -> common::runtime::Task<common::Result<std::vector<StartkitItemReport>>> {
      ids_seen = ids;
      source_seen = choices.source;
      if (fail) co_return common::Error("task 7 panicked");
      std::vector<StartkitItemReport> out;
      for (const auto& id : ids) {
        // Ids without a manifest item are dropped, so "nobody" and "" produce no report.
        if (sk::find_item(manifest, sk::agent_tool_item_id(id)) != nullptr) out.push_back(item_report(id, "from scan"));
      }
      // Reversing means any request order seen in the results must come from
      // scan_agent_install_status itself.
      std::reverse(out.begin(), out.end());
      co_return out;
    };
  }
};

class InstallStatusTest : public ::testing::Test {
 protected:
  FakeScan scan_;
  std::map<std::string, AgentCandidate> installed_;

  std::vector<std::string> detected_;  // the ids looked for, one entry per search

  ob::InstallStatusOptions options(Platform platform = Platform::MacOS) {
    ob::InstallStatusOptions o;
    o.platform = platform;
    o.scan_cli_reports = scan_.fn();
    // Records each lookup before answering, so tests can count how often an agent was searched
    // for.
    o.find_installed = [this](std::string id) -> common::runtime::Task<std::optional<AgentCandidate>> {
      detected_.push_back(id);
      const auto it = installed_.find(id);
      if (it == installed_.end()) co_return std::nullopt;
      co_return it->second;
    };
    return o;
  }
  common::Result<std::vector<StartkitItemReport>> status(std::vector<std::string> agents,
                                                         nlohmann::ordered_json settings = nlohmann::ordered_json::object(),
                                                         std::optional<ob::InstallStatusOptions> o = std::nullopt) {
    sk::StartkitChoices choices;
    choices.agents = std::move(agents);
    choices.source = "global";
    return common::runtime::block_on(ob::scan_agent_install_status(std::move(settings), choices, o ? *o : options()));
  }
  static std::vector<std::string> ids(const std::vector<StartkitItemReport>& reports) {
    std::vector<std::string> out;
    for (const auto& r : reports) out.push_back(r.id);
    return out;
  }
};

TEST_F(InstallStatusTest, RequestOrderRepeatsAndUnknownIds) {
  // Unknown and empty ids vanish from the result, while repeats keep their places.
  const auto got = status({"codex", "claude", "nobody", "", "codex", "claude-desktop"});
  ASSERT_TRUE(got.has_value()) << got.error().full();
  EXPECT_EQ(ids(*got), (std::vector<std::string>{"agents.codex.cli", "agents.claude.cli", "agents.codex.cli",
                                                  "agents.claude-desktop.cli"}));
  EXPECT_EQ((*got)[0].version, std::optional<std::string>("from scan"));
  // The report for a repeated id is the same each time it appears.
  EXPECT_EQ(common::record::dump(sk::to_json((*got)[0])), common::record::dump(sk::to_json((*got)[2])));
  // The scan receives the whole request unfiltered, duplicates and unknown ids included.
  EXPECT_EQ(scan_.ids_seen, (std::vector<std::string>{"codex", "claude", "nobody", "", "codex", "claude-desktop"}));
  EXPECT_EQ(scan_.source_seen, "global");
}

TEST_F(InstallStatusTest, CatalogFallbackReports) {
  // codex-desktop is found with no version and claude-desktop is not found at all, which yields a
  // blocked report whose message names open.
  installed_["codex-desktop"] =
      agent_candidate("/Applications/Codex.app/Contents/MacOS/codex", std::nullopt, "app_bundled", "App bundle");
  const auto got = status({"claude-desktop", "codex-desktop"});
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(common::record::dump(sk::to_json((*got)[0])),
            R"({"id":"agents.claude-desktop.cli","label":"Claude Desktop","group":"agents","category":"agents",)"
            R"("status":"blocked","severity":null,"version":null,"path":null,)"
            R"("message":"没有找到 open。请先安装它，然后重新检查。","actions":[],"secret":false,"settingsKey":null})");
  EXPECT_EQ(common::record::dump(sk::to_json((*got)[1])),
            R"({"id":"agents.codex-desktop.cli","label":"Codex Desktop","group":"agents","category":"agents",)"
            R"("status":"ok","severity":null,"version":null,"path":"/Applications/Codex.app/Contents/MacOS/codex",)"
            R"("message":"已找到 App bundle","actions":[],"secret":false,"settingsKey":null})");
}

// A catalog agent asked for many times over is detected once and answered
// each time, in its places in the request.
TEST_F(InstallStatusTest, RepeatedCatalogIdIsDetectedOnce) {
  installed_["codex-desktop"] =
      agent_candidate("/Applications/Codex.app/Contents/MacOS/codex", "1.0", "app_bundled", "App bundle");
  std::vector<std::string> request;
  // 300 rounds give 900 requested ids.
  for (int i = 0; i < 300; ++i) request.insert(request.end(), {"codex-desktop", "claude-desktop", "codex"});
  const auto got = status(request);
  ASSERT_TRUE(got.has_value()) << got.error().full();
  // Each catalog agent is looked up once. "codex" never reaches find_installed and is answered by
  // the scan alone.
  EXPECT_EQ(detected_, (std::vector<std::string>{"codex-desktop", "claude-desktop"}));
  ASSERT_EQ(got->size(), request.size());
  for (std::size_t i = 0; i < request.size(); ++i) {
    EXPECT_EQ((*got)[i].id, sk::agent_tool_item_id(request[i]));
    // i % 3 points at the first occurrence of the same id, so every repeat must match it exactly.
    EXPECT_EQ(common::record::dump(sk::to_json((*got)[i])), common::record::dump(sk::to_json((*got)[i % 3])));
  }
}

TEST_F(InstallStatusTest, SettingsAreNotRead) {
  // Settings of any JSON kind, including null and a number, produce the same output.
  const nlohmann::ordered_json settings[] = {nullptr, nlohmann::ordered_json::object(), 42, nlohmann::ordered_json::parse(R"({"a":[1]})")};
  std::string first;
  for (const auto& s : settings) {
    const auto got = status({"codex", "claude-desktop"}, s);
    ASSERT_TRUE(got.has_value());
    const std::string text = common::record::dump(ob::to_json(*got));
    if (first.empty()) first = text;
    EXPECT_EQ(text, first);
  }
}

TEST_F(InstallStatusTest, Failures) {
  auto o = options();
  // Malformed manifest text fails with an error message naming the settings file.
  o.manifest_text = "[startkit\nbroken";
  auto got = status({"codex"}, {}, o);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "parsing startkit/settings.toml");

  // A scan error is passed on with its message unchanged.
  scan_.fail = true;
  got = status({"codex"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "task 7 panicked");
}

TEST_F(InstallStatusTest, EmptyRequest) {
  const auto got = status({});
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
  // An empty request gives an empty list, dumped as "[]".
  EXPECT_EQ(common::record::dump(ob::to_json(*got)), "[]");
}

TEST(DetectionReport, ProgramNameOfTheNotFoundMessage) {
  struct Case {
    std::string pty;
    std::string acp;
    std::string message;
  };
  // Per these cases, the name is the first whitespace-separated word of the pty command with its
  // quote marks removed, so "\"my agent\" run" gives "my". When the command is empty, blank or
  // starts with only quote marks, acp.program is used instead, and if that is empty too the name
  // is left empty.
  const Case cases[] = {
      {"claude code --permission-mode acceptEdits", "claude", "没有找到 claude。请先安装它，然后重新检查。"},
      {"\"my agent\" run", "x", "没有找到 my。请先安装它，然后重新检查。"},
      {"", "fallback", "没有找到 fallback。请先安装它，然后重新检查。"},
      {"   ", "fallback", "没有找到 fallback。请先安装它，然后重新检查。"},
      {"\"'\" run", "fallback", "没有找到 fallback。请先安装它，然后重新检查。"},
      {"", "", "没有找到 。请先安装它，然后重新检查。"},
  };
  for (const auto& c : cases) {
    common::resources::AgentDef agent;
    agent.id = "x";
    agent.display_name = "X";
    agent.pty.command = c.pty;
    agent.acp.program = c.acp;
    const auto r = ob::detection_report(agent, std::nullopt, Platform::MacOS);
    EXPECT_EQ(r.message, std::optional<std::string>(c.message)) << c.pty;
    EXPECT_EQ(r.status, sk::StartkitItemStatus::Blocked);
  }
}

TEST(DetectionReport, FoundCopyWithVersion) {
  common::resources::AgentDef agent;
  agent.id = "codex";
  agent.display_name = "Codex CLI";
  // A found candidate gives Ok, with its version and path. The message is built from its last
  // argument, "PATH".
  const auto r = ob::detection_report(agent, agent_candidate("/usr/bin/codex", "codex-cli 0.46.0", "path", "PATH"));
  EXPECT_EQ(r.status, sk::StartkitItemStatus::Ok);
  EXPECT_EQ(r.version, std::optional<std::string>("codex-cli 0.46.0"));
  EXPECT_EQ(r.path, std::optional<std::string>("/usr/bin/codex"));
  EXPECT_EQ(r.message, std::optional<std::string>("已找到 PATH"));
}

}  // namespace
