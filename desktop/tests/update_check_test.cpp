/*
 * Tests check_agent_updates, which finds an installed copy for each requested agent, asks a
 * registry for the package's dist-tags latest version, and returns one report for each copy it
 * found. The fixture runs two local HTTP servers, public and mirror, that answer from one table
 * keyed by request target. It also replaces the copy finder with a coroutine that hands out
 * registered copies after an optional delay and records each agent and toolchain mode it was asked
 * for. check runs the whole operation to its end with block_on, and a failed result becomes a test
 * failure and an empty list. The tests cover the message outcomes, when no lookup happens, the
 * choice of registry, time-outs, hostile replies, report order and repeats, and a real machine
 * scan.
 */
#include "onboarding/update_check.hpp"

#include "runtime/runtime.hpp"
#include "support/record.hpp"
#include "testing/agent_candidate.hpp"
#include "testing/fixtures.hpp"
#include "testing/local_http_server.hpp"
#include "testing/log_capture.hpp"
#include "testing/login_machine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <mutex>

namespace {

namespace ob = korvane_desktop::onboarding;
using common::agent_detection::AgentCandidate;
using korvane_desktop::startkit::StartkitChoices;
using korvane_testing::agent_candidate;
using korvane_desktop::startkit::StartkitItemReport;
using korvane_testing::HttpRequest;
using korvane_testing::HttpResponse;
using korvane_testing::LocalHttpServer;
using namespace std::chrono_literals;

// A copy the fake finder hands out, and how long it waits before handing it out.
struct FakeCopy {
  AgentCandidate copy;
  std::chrono::milliseconds delay{0};
};

// Two registries on 127.0.0.1 answering per package path, and installed
// copies that a fake finder hands out (after a delay, to order the checks).
class UpdateCheckTest : public ::testing::Test {
 protected:
  korvane_testing::ScopedEnv no_proxy_{"no_proxy", "127.0.0.1"};
  std::map<std::string, HttpResponse> answers_;  // by request target
  // Both servers answer from answers_, so which registry was used shows only in each server's
  // request count. A target with no answer gets a 404 with "{}".
  LocalHttpServer public_{[this](const HttpRequest& r) { return answer(r); }};
  LocalHttpServer mirror_{[this](const HttpRequest& r) { return answer(r); }};
  std::map<std::string, FakeCopy> copies_;  // by agent id
  // The finder can run for several checks at once, so appends to modes_seen_ go under this lock.
  std::mutex modes_mutex_;
  std::vector<std::string> modes_seen_;

  // Expects all blocking calls a check started to end within 15s, before the servers and maps they
  // use are destroyed.
  void TearDown() override { EXPECT_TRUE(korvane_testing::wait_for_blocking_calls(15s)); }

  HttpResponse answer(const HttpRequest& r) {
    const auto it = answers_.find(r.target);
    return it == answers_.end() ? HttpResponse{404, {}, "{}", false} : it->second;
  }
  static HttpResponse latest(const std::string& version) {
    return HttpResponse::json(R"({"dist-tags":{"latest":")" + version + R"("}})");
  }
  // The copy lives at /opt/bin/<agent>. Its default source npm_global is the one that allows a
  // lookup.
  void copy(const std::string& agent, std::optional<std::string> version, std::string source = "npm_global",
            std::chrono::milliseconds delay = 0ms) {
    copies_[agent] = {agent_candidate("/opt/bin/" + agent, std::move(version), std::move(source), "npm global"), delay};
  }

  // Both registries share a 10s limit per request, and the whole lookup has its own 10s limit.
  ob::UpdateCheckOptions options() {
    ob::UpdateCheckOptions o;
    o.registries = {public_.base(), mirror_.base(), 10s};
    o.lookup_limit = 10s;
    o.find_copy = [this](std::string agent,
                         common::config::ToolchainMode mode) -> common::runtime::Task<std::optional<AgentCandidate>> {
      {
        std::lock_guard lock(modes_mutex_);
        modes_seen_.push_back(agent + ":" + std::string(mode.name()));
      }
      const auto it = copies_.find(agent);
      if (it == copies_.end()) co_return std::nullopt;
      // The delay lets a test decide which check finishes first.
      if (it->second.delay > 0ms) co_await common::runtime::sleep_for(it->second.delay);
      co_return it->second.copy;
    };
    return o;
  }

  std::vector<StartkitItemReport> check(std::vector<std::string> ids, StartkitChoices choices,
                                        ob::UpdateCheckOptions o) {
    auto result = common::runtime::block_on(ob::check_agent_updates({std::move(ids), std::move(choices)}, std::move(o)));
    // gtest builds the streamed error text only when the expectation fails.
    EXPECT_TRUE(result.has_value()) << result.error().full();
    return result ? *result : std::vector<StartkitItemReport>{};
  }
  // Uses source "global", which sends the lookup to the public registry.
  std::vector<StartkitItemReport> check(std::vector<std::string> ids, std::string source = "global") {
    StartkitChoices choices;
    choices.source = std::move(source);
    return check(std::move(ids), choices, options());
  }
  std::size_t requests() const { return public_.requests().size() + mirror_.requests().size(); }
};

// The request target of the codex package; its entry in answers_ decides the codex outcomes.
constexpr const char* kCodexPath = "/%40openai%2Fcodex";

// Any difference from the newest version gives "Manual update required", whether the installed
// copy is newer, older or a prerelease. A "codex-cli " prefix or a leading v does not count as a
// difference. A refused reply gives "Unable to check updates" with no latest version, and the
// status stays Ok in every row.
TEST_F(UpdateCheckTest, OutcomeTable) {
  struct Case {
    std::string name;
    std::optional<std::string> version;
    HttpResponse registry;
    std::string message;
    std::optional<std::string> latest;
    std::string cause = {};  // logged when the newest version is refused
  };
  // 6 + 58 = 64 characters, the longest accepted; chars64 + "a" makes 65, which is refused.
  const std::string chars64 = "1.2.4-" + std::string(58, 'a');
  const Case cases[] = {
      {"up to date", "codex-cli 1.2.3", latest("1.2.3"), "Already up to date", "1.2.3"},
      {"leading v", "v1.2.3", latest("1.2.3"), "Already up to date", "1.2.3"},
      {"newer", "1.2.3", latest("1.2.4"), "Manual update required 1.2.4", "1.2.4"},
      {"older", "1.2.3", latest("1.2.2"), "Manual update required 1.2.2", "1.2.2"},
      {"prerelease", "1.2.3-beta.1", latest("1.2.3"), "Manual update required 1.2.3", "1.2.3"},
      {"not found", "1.2.3", {404, {}, "{}", false}, "Unable to check updates", std::nullopt},
      {"not JSON", "1.2.3", HttpResponse::json("<html>"), "Unable to check updates", std::nullopt},
      {"latest not a string", "1.2.3", HttpResponse::json(R"({"dist-tags":{"latest":["1"]}})"),
       "Unable to check updates", std::nullopt},
      // The newest version is shown only when it is short and printable.
      {"64 characters", "1.2.3", latest(chars64), "Manual update required " + chars64, chars64},
      {"printable beyond ASCII", "1.2.3", latest("1.2.4-\xce\xb2"), "Manual update required 1.2.4-\xce\xb2",
       "1.2.4-\xce\xb2"},
      {"65 characters", "1.2.3", latest(chars64 + "a"), "Unable to check updates", std::nullopt,
       "longer than 64 characters"},
      {"100 kB", "1.2.3", latest(std::string(100'000, '9')), "Unable to check updates", std::nullopt,
       "longer than 64 characters"},
      {"right-to-left override", "1.2.3", latest("1.2.4\xe2\x80\xaegpj.exe"), "Unable to check updates",
       std::nullopt, "bidirectional control character"},
      {"isolate", "1.2.3", latest("\xe2\x81\xa6" "1.2.4"), "Unable to check updates", std::nullopt,
       "bidirectional control character"},
      {"left-to-right mark", "1.2.3", latest("1.2.4\xe2\x80\x8e"), "Unable to check updates", std::nullopt,
       "bidirectional control character"},
      {"arabic letter mark", "1.2.3", latest("1.2.4\xd8\x9c"), "Unable to check updates", std::nullopt,
       "bidirectional control character"},
      {"an HTML page", "1.2.3", latest(R"(<html>\n<body><b>1.2.4</b></body>\n</html>)"), "Unable to check updates",
       std::nullopt, "control character"},
      {"escape sequence", "1.2.3", latest(R"(1.2.4\u001b[31m)"), "Unable to check updates", std::nullopt,
       "control character"},
      {"C1 control", "1.2.3", latest(R"(1.2.4\u0085)"), "Unable to check updates", std::nullopt,
       "control character"},
  };
  // The fixture persists across rows, so each row overwrites both the answer and the copy.
  for (const auto& c : cases) {
    answers_[kCodexPath] = c.registry;
    copy("codex", c.version);
    // A new capture per row keeps earlier rows' log lines out of the count.
    korvane_testing::LogCapture log;
    const auto reports = check({"codex"});
    std::vector<std::string> causes;
    for (const auto& m : log.messages()) {
      // Log lines containing "is not usable" carry the reason a reply was refused.
      if (m.find("is not usable") != std::string::npos) causes.push_back(m);
    }
    if (c.cause.empty()) {
      EXPECT_TRUE(causes.empty()) << c.name;
    } else {
      ASSERT_EQ(causes.size(), 1u) << c.name;
      EXPECT_NE(causes[0].find(c.cause), std::string::npos) << c.name << ": " << causes[0];
      // Staying under 200 characters shows the log names the cause without quoting the reply, such
      // as the 100 kB row.
      EXPECT_LT(causes[0].size(), 200u) << c.name << ": the log line quotes no reply";
    }
    ASSERT_EQ(reports.size(), 1u) << c.name;
    const auto& r = reports[0];
    EXPECT_EQ(r.message, std::optional<std::string>(c.message)) << c.name;
    EXPECT_EQ(r.latest_version, c.latest) << c.name;
    // The version is reported as the copy gave it, such as "codex-cli 1.2.3", not in its compared
    // form.
    EXPECT_EQ(r.version, c.version) << c.name << ": the version as the copy reported it";
    EXPECT_EQ(r.status, korvane_desktop::startkit::StartkitItemStatus::Ok) << c.name;
  }
}

// Pins the whole JSON of one report: id, label and path come from the agent and its copy.
TEST_F(UpdateCheckTest, ExactReport) {
  answers_[kCodexPath] = latest("0.47.0");
  copy("codex", "codex-cli 0.46.0");
  const auto reports = check({"codex"});
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(common::record::dump(korvane_desktop::startkit::to_json(reports[0])),
            R"({"id":"agents.codex.cli","label":"Codex CLI","group":"agents","category":"agents","status":"ok",)"
            R"("severity":null,"version":"codex-cli 0.46.0","latestVersion":"0.47.0","path":"/opt/bin/codex",)"
            R"("message":"Manual update required 0.47.0","actions":[],"secret":false,"settingsKey":null})");
}

// No row sends a request. The causes are a version that fails to parse, no version, or a source
// other than npm_global. A report with the path and version is still made.
TEST_F(UpdateCheckTest, NoLookupWithoutACurrentVersionOrPackage) {
  answers_[kCodexPath] = latest("1.2.3");
  struct Case {
    std::optional<std::string> version;
    std::string source;
  };
  const Case cases[] = {{"tool 1.2", "npm_global"}, {std::nullopt, "npm_global"}, {"1.2.3", "native"},
                        {"1.2.3", "path"},          {"1.2.3", "manual_path"},     {"1.2.3", "npm_managed"},
                        {"1.2.3", "app_bundled"},   {"1.2.3", "homebrew_cask"}};
  for (const auto& c : cases) {
    copy("codex", c.version, c.source);
    const auto reports = check({"codex"});
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, std::optional<std::string>("Unable to check updates")) << c.source;
    EXPECT_EQ(reports[0].latest_version, std::nullopt);
    EXPECT_EQ(reports[0].version, c.version);
    EXPECT_EQ(reports[0].path, std::optional<std::string>("/opt/bin/codex"));
  }
  EXPECT_EQ(requests(), 0u);
}

// Only "cn" and the default source use the mirror; "global", "CN" and "" use the public registry.
// That makes 2 mirror requests and 3 public ones.
TEST_F(UpdateCheckTest, MirrorOnlyForExactlyCn) {
  answers_[kCodexPath] = latest("1.0.0");
  copy("codex", "1.0.0");
  for (const std::string source : {"cn", "global", "CN", ""}) check({"codex"}, source);
  check({"codex"}, StartkitChoices{}, options());  // the default source is "cn"
  EXPECT_EQ(mirror_.requests().size(), 2u);
  EXPECT_EQ(public_.requests().size(), 3u);
}

// A server that never answers runs into the 300ms lookup limit, which is reported as a time-out.
TEST_F(UpdateCheckTest, SilentRegistryTimesOut) {
  answers_[kCodexPath] = HttpResponse::never();
  copy("codex", "1.0.0");
  auto o = options();
  o.lookup_limit = 300ms;
  auto reports = check({"codex"}, StartkitChoices{}, o);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].message, std::optional<std::string>("Update check timed out"));
  EXPECT_EQ(reports[0].latest_version, std::nullopt);

  // The request's own limit ending first is a failed lookup, not a time-out.
  o.lookup_limit = 10s;
  // Here the 200ms request limit ends before the 10s lookup limit.
  o.registries.request_limit = 200ms;
  reports = check({"codex"}, StartkitChoices{}, o);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].message, std::optional<std::string>("Unable to check updates"));
}

// A registry answer of 60 MB of "[" is refused by the depth limit, not
// parsed for most of a minute. The transfer alone takes under a second on
// an idle machine but several on a loaded one, so the lookup's limit here
// leaves room for that and still ends a parse that would run on.
TEST_F(UpdateCheckTest, DeeplyNestedAnswerIsUnableToCheck) {
  // 60 million '[' characters.
  answers_[kCodexPath] = HttpResponse::json(std::string(60'000'000, '['));
  copy("codex", "1.0.0");
  auto o = options();
  o.lookup_limit = 30s;
  o.registries.request_limit = 30s;
  StartkitChoices choices;
  choices.source = "global";
  const auto reports = check({"codex"}, choices, o);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].message, std::optional<std::string>("Unable to check updates"));
  EXPECT_EQ(reports[0].latest_version, std::nullopt);
}

// Codex waits 600ms, so claude is reported first. "nobody" gets no report, and a repeated id gets
// a report each time.
TEST_F(UpdateCheckTest, CompletionOrderRepeatsAndUnknownIds) {
  answers_[kCodexPath] = latest("1.0.0");
  answers_["/%40anthropic-ai%2Fclaude-code"] = latest("2.0.0");
  copy("codex", "1.0.0", "npm_global", 600ms);
  copy("claude", "2.0.0");
  auto reports = check({"codex", "nobody", "claude"});
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].id, "agents.claude.cli") << "the check that finished first comes first";
  EXPECT_EQ(reports[1].id, "agents.codex.cli");
  EXPECT_EQ(reports[0].label, "Claude Code");

  reports = check({"claude", "claude"});
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].id, "agents.claude.cli");
  EXPECT_EQ(reports[1].id, "agents.claude.cli");

  EXPECT_TRUE(check({}).empty());
  copies_.erase("codex");
  EXPECT_TRUE(check({"codex"}).empty()) << "no copy, no report";
}

// An agent asked for many times over is checked once: one copy search and
// one registry request, and as many reports as it was asked for.
TEST_F(UpdateCheckTest, RepeatedIdIsCheckedOnceAndAnsweredEachTime) {
  answers_[kCodexPath] = latest("1.0.0");
  answers_["/%40anthropic-ai%2Fclaude-code"] = latest("2.0.1");
  copy("codex", "1.0.0");
  copy("claude", "2.0.0");
  // 1000 codex ids plus 3 inserted at position 500 make 1003 ids. Dropping "nobody" leaves 1002
  // reports.
  std::vector<std::string> ids(1000, "codex");
  ids.insert(ids.begin() + 500, {"claude", "nobody", "claude"});
  const auto reports = check(ids);
  // One request and one finder call for each distinct agent: codex and claude.
  EXPECT_EQ(requests(), 2u);
  EXPECT_EQ(modes_seen_.size(), 2u);
  ASSERT_EQ(reports.size(), 1002u);
  std::map<std::string, std::vector<std::string>> by_id;
  for (const auto& r : reports) by_id[r.id].push_back(common::record::dump(korvane_desktop::startkit::to_json(r)));
  ASSERT_EQ(by_id.size(), 2u);
  ASSERT_EQ(by_id["agents.codex.cli"].size(), 1000u);
  ASSERT_EQ(by_id["agents.claude.cli"].size(), 2u);
  // Every report for an id has the same JSON text.
  for (const auto& [id, texts] : by_id) {
    EXPECT_EQ(std::count(texts.begin(), texts.end(), texts.front()), static_cast<std::ptrdiff_t>(texts.size())) << id;
  }
  EXPECT_NE(by_id["agents.claude.cli"].front().find("Manual update required 2.0.1"), std::string::npos);
}

// Managed mode reaches the finder as "managed", and the default choices as "system". The copy has
// no version, so no lookup is made.
TEST_F(UpdateCheckTest, ToolchainModeReachesTheFinder) {
  copy("codex", std::nullopt);
  StartkitChoices choices;
  choices.toolchain_mode = common::config::ToolchainMode::Managed;
  check({"codex"}, choices, options());
  check({"codex"}, StartkitChoices{}, options());
  EXPECT_EQ(modes_seen_, (std::vector<std::string>{"codex:managed", "codex:system"}));
}

// The checks of one request find their copies within one whole-machine
// scan: each machine-wide query runs once for both agents.
TEST_F(UpdateCheckTest, TheChecksOfOneRequestShareOneMachineScan) {
  // Uses the real finder on a fake login machine. The package-manager scripts append their name
  // and arguments to queries.log, and the agent scripts print a version.
  korvane_testing::TempDir dir{"korvane-update-machine"};
  const std::filesystem::path bin = dir / "bin", home = dir / "home", log = dir / "queries.log";
  korvane_testing::LoginMachine machine{bin, home};
  for (const char* tool : {"npm", "bun", "pnpm", "yarn", "brew"}) {
    korvane_testing::write_script(bin, tool, std::string("echo \"") + tool + " $*\" >> '" + log.native() + "'\n");
  }
  korvane_testing::write_script(home / ".local/bin", "claude", "echo '2.0.0 (Claude Code)'\n");
  korvane_testing::write_script(home / ".local/bin", "codex", "echo 'codex-cli 1.0.0'\n");
  ob::UpdateCheckOptions o = options();
  o.find_copy = nullptr;
  StartkitChoices choices;
  choices.source = "global";
  const auto reports = check({"claude", "codex"}, choices, o);
  ASSERT_EQ(reports.size(), 2u);
  std::vector<std::optional<std::string>> versions;
  for (const auto& r : reports) versions.push_back(r.version);
  // Reports come in completion order, so the versions are sorted before comparing.
  std::sort(versions.begin(), versions.end());
  EXPECT_EQ(versions, (std::vector<std::optional<std::string>>{"2.0.0 (Claude Code)", "codex-cli 1.0.0"}));

  // Each machine-wide query appears once even though two agents were checked.
  EXPECT_EQ(korvane_testing::sorted_lines(log), (std::vector<std::string>{"brew --prefix", "bun pm bin -g", "npm prefix -g", "npm root -g",
                                           "pnpm bin -g", "yarn global bin"}));
}

}  // namespace
