// The onboarding commands reached through the shell's dispatcher.
#include "shell/commands.hpp"
#include "framework/dispatcher.hpp"
#include "framework/state.hpp"
#include "testing/desktop/fake_app.hpp"
#include "testing/fixtures.hpp"
#include "testing/login_machine.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

namespace korvane_desktop {
namespace {

using framework::Json;

// One dispatcher outcome reduced to a flag and a string, so each case can be checked with a plain
// `EXPECT_EQ`; `call` decides which form `text` takes.
struct Answer {
  bool ok = false;
  std::string text;  // the value as compact JSON, or the rejection's text
};

class OnboardingCommandsTest : public ::testing::Test {
 protected:
  // `app` is declared before `dispatcher`, so it is built first and can be handed to it. Commands
  // are registered here, before any test calls `call`.
  OnboardingCommandsTest() : dispatcher(app) { register_commands(dispatcher); }

  // Sends one invocation from window "main" and blocks until the reply callback fires. It turns
  // the callback-style reply into a return value.
  Answer call(const std::string& cmd, const std::string& payload) {
    // The promise is held by a shared pointer that the callback copies. If the wait below times
    // out and this frame returns, a late reply still has a live promise to fill.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    dispatcher.dispatch(framework::Invocation{cmd, "main", payload}, framework::Reply{[promise](bool ok, Json v) {
                          // Only a rejection whose value is a string keeps the raw text, so error
                          // messages compare without JSON quotes. Every other value is dumped; for
                          // example, a successful null becomes the text "null".
                          promise->set_value(Answer{ok, v.is_string() && !ok ? v.get<std::string>() : v.dump()});
                        }});
    // A command that never replies fails the test after 30 seconds instead of hanging it. In that
    // case the returned `Answer` is the default: `ok` false and empty text.
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer for " << cmd;
      return {};
    }
    return future.get();
  }

  korvane_testing::FakeApp app;
  framework::Dispatcher dispatcher;
};

// The compact dump is compared as a whole, so agent order, key order and the explicit null
// `download_url` are all part of what is checked.
TEST_F(OnboardingCommandsTest, ListAgentsOnThisBuild) {
  const Answer a = call("list_agents", "{}");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text,
            R"([{"id":"claude","display_name":"Claude Code","description":"Anthropic Claude Code","install_type":"npm",)"
            R"("pty_command":"claude code --permission-mode acceptEdits","direct_only":false,"download_url":null},)"
            R"({"id":"codex","display_name":"Codex CLI","description":"OpenAI Codex CLI","install_type":"npm",)"
            R"("pty_command":"codex","direct_only":false,"download_url":null}])");
}

// First call: no `OnboardingActive` is registered in the registry, and the command still succeeds
// with null. Second call: the flag is registered and set, and the same command clears it.
TEST_F(OnboardingCommandsTest, FinishOnboardingClearsTheFlag) {
  Answer a = call("finish_onboarding", "{}");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.text, "null") << "no state registered";
  auto active = std::make_shared<OnboardingActive>();
  active->value = true;
  app.registry.manage(active);
  a = call("finish_onboarding", "{}");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.text, "null");
  EXPECT_FALSE(active->value.load());
}

// The scan time changes on every run, so only its type is checked. The platform and the empty
// `apps` object are fixed for this build.
TEST_F(OnboardingCommandsTest, DesktopAppsOnThisBuild) {
  const Answer a = call("rescan_desktop_app_entries", "{}");
  ASSERT_TRUE(a.ok) << a.text;
  const auto doc = Json::parse(a.text);
  EXPECT_EQ(doc["schemaVersion"], 1);
  EXPECT_EQ(doc["platform"], "linux");
  EXPECT_TRUE(doc["scannedAtUnixMs"].is_number_unsigned());
  EXPECT_EQ(doc["apps"].dump(), "{}");
}

TEST_F(OnboardingCommandsTest, UpdateCheckArguments) {
  struct Case {
    std::string payload;
    bool ok;
    std::string text;
  };
  // The first two payloads show both accepted shapes of `request`: an object with `agentIds` and
  // `choices`, and a two-element array. An unknown agent id gives an empty list, not an error.
  const Case cases[] = {
      {R"({"request":{"agentIds":[],"choices":{}}})", true, "[]"},
      {R"({"request":[["nobody",""],{"source":"global"}]})", true, "[]"},
      {R"({"request":{"agentIds":["codex"]}})", false,
       "invalid args `request` for command `check_agent_updates`: missing field `choices`"},
      {R"({})", false,
       "invalid args `request` for command `check_agent_updates`: command check_agent_updates missing required key "
       "request"},
      {R"({"request":[["codex"]]})", false,
       "invalid args `request` for command `check_agent_updates`: invalid length 1, expected struct "
       "AgentUpdateCheckRequest with 2 elements"},
  };
  for (const auto& c : cases) {
    const Answer a = call("check_agent_updates", c.payload);
    EXPECT_EQ(a.ok, c.ok) << c.payload;
    // Only a prefix of the answer is compared, so a rejection may carry more text after the
    // expected message. A success such as "[]" still has to match in full.
    EXPECT_EQ(a.text.substr(0, c.text.size()), c.text) << c.payload;
  }
}

// The number of lines of `file`; none when it does not exist.
std::size_t line_count(const std::filesystem::path& file) {
  // If the file is missing, the stream fails to open and the first `getline` fails, so the count
  // is 0.
  std::ifstream in(file);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

// An agent asked for many times over is looked for once: its tool's version
// probe runs as often as for one request of it, and each request of it is
// answered with the same report, in request order.
TEST_F(OnboardingCommandsTest, RepeatedAgentIdIsScannedOnce) {
  // Every package-manager script exits 1, so the only tool that answers is the fake script placed
  // under home/.local/bin.
  korvane_testing::TempDir dir{"korvane-status-repeats"};
  const std::filesystem::path bin = dir / "bin", home = dir / "home", runs = dir / "codex-runs.log";
  korvane_testing::LoginMachine machine{bin, home};
  for (const char* tool : {"npm", "bun", "pnpm", "yarn", "brew"}) korvane_testing::write_script(bin, tool, "exit 1\n");
  // Each run of the fake tool appends its arguments as one line to `runs`. The line count of
  // `runs` therefore equals the number of probes.
  korvane_testing::write_script(home / ".local/bin", "codex",
                                "echo \"$*\" >> '" + runs.native() + "'\necho 'codex-cli 1.0.0'\n");

  auto request = [](std::size_t times) {
    Json agents = Json::array();
    for (std::size_t i = 0; i < times; ++i) agents.push_back("codex");
    // The payload has empty settings and a `choices` object whose agent list repeats the same id
    // `times` times.
    return Json{{"settings", Json::object()}, {"choices", {{"agents", agents}, {"source", "global"}}}}.dump();
  };
  const Answer once = call("scan_agent_install_status", request(1));
  ASSERT_TRUE(once.ok) << once.text;
  const std::size_t probes_for_one = line_count(runs);
  ASSERT_GT(probes_for_one, 0u) << "the fake codex is probed";

  // The log is removed so the second count starts from zero.
  std::filesystem::remove(runs);
  const Answer many = call("scan_agent_install_status", request(500));
  ASSERT_TRUE(many.ok) << many.text;
  EXPECT_EQ(line_count(runs), probes_for_one);
  const Json reports = Json::parse(many.text);
  ASSERT_EQ(reports.size(), 500u);
  const Json first = Json::parse(once.text).at(0);
  EXPECT_EQ(first["version"], "codex-cli 1.0.0");
  // Each of the 500 reports must equal the single report from the one-request call, including its
  // parsed version string.
  for (const Json& report : reports) ASSERT_EQ(report, first);
}

}  // namespace
}  // namespace korvane_desktop
