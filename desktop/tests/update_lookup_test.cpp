#include "onboarding/command_output.hpp"
#include "onboarding/update_check.hpp"

#include "runtime/runtime.hpp"
#include "testing/local_http_server.hpp"
#include "testing/fixtures.hpp"

#include <gtest/gtest.h>

namespace {

namespace ob = korvane_desktop::onboarding;
namespace fs = std::filesystem;
using common::Platform;
using korvane_desktop::startkit::StartkitChoices;
using korvane_desktop::startkit::StartkitItemReport;
using korvane_testing::env_with_bin;
using korvane_testing::read_file;
using korvane_testing::read_pid;
using korvane_testing::TempDir;
using korvane_testing::wait_until_reaped;
using korvane_testing::write_script;
using namespace std::chrono_literals;

class ChildRunTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(korvane_testing::wait_for_blocking_calls(15s)); }
  TempDir dir_;
  fs::path bin_ = dir_ / "bin";

  common::process::Command tool(const std::string& body) {
    write_script(bin_, "tool", body);
    common::process::Command cmd("tool");
    cmd.env(env_with_bin(bin_));
    return cmd;
  }
};

TEST_F(ChildRunTest, CapturesBothStreamsAsBytes) {
  auto cmd = tool("printf 'out\\r\\nline\\0two' ; printf 'err' >&2; exit 3");
  const auto out = common::runtime::block_on(ob::command_output_with_timeout(cmd, 10s));
  ASSERT_TRUE(out.has_value()) << out.error().full();
  EXPECT_EQ(out->stdout_text, std::string("out\r\nline\0two", 13));
  EXPECT_EQ(out->stderr_text, "err");
  EXPECT_EQ(out->status.code(), std::optional<int>(3));
  EXPECT_FALSE(out->status.success());
}

TEST_F(ChildRunTest, LargeOutputDoesNotBlockTheChild) {
  auto cmd = tool("head -c 1000000 /dev/zero; head -c 300000 /dev/zero >&2");
  const auto out = common::runtime::block_on(ob::command_output_with_timeout(cmd, 20s));
  ASSERT_TRUE(out.has_value()) << out.error().full();
  EXPECT_EQ(out->stdout_text.size(), 1000000u);
  EXPECT_EQ(out->stderr_text.size(), 300000u);
  EXPECT_TRUE(out->status.success());
}

TEST_F(ChildRunTest, ItsOwnLimitKillsIt) {
  auto cmd = tool("echo $$ > '" + (dir_ / "pid").string() + "'\necho partial\nexec sleep 30\n");
  const auto out = common::runtime::block_on(ob::command_output_with_timeout(cmd, 300ms));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "version check timed out");
  EXPECT_TRUE(wait_until_reaped(read_pid(dir_ / "pid"), 5s)) << "killed and reaped";
}

TEST_F(ChildRunTest, MissingProgramFails) {
  common::process::Command cmd("no-such-tool");
  cmd.env(env_with_bin(bin_));
  const auto out = common::runtime::block_on(ob::command_output_with_timeout(cmd, 10s));
  ASSERT_FALSE(out.has_value());
  EXPECT_NE(out.error().message().find("no-such-tool"), std::string::npos) << out.error().message();
}

// An outer limit that runs out first gives the process up without a signal;
// it ends on its own and is reaped then.
TEST_F(ChildRunTest, AnOuterLimitAbandonsIt) {
  auto cmd = tool("echo $$ > '" + (dir_ / "pid").string() + "'\nsleep 1\n");
  auto run = ob::command_output_with_timeout(cmd, 30s);
  const auto result = common::runtime::block_on(common::runtime::with_timeout(std::move(run), 300ms));
  EXPECT_FALSE(result.has_value());
  const int pid = read_pid(dir_ / "pid");
  EXPECT_TRUE(korvane_testing::process_alive(pid)) << "an abandoned process is not killed";
  EXPECT_TRUE(wait_until_reaped(pid, 15s));
}

// A source catalog with Homebrew sources whose upgrade commands end in the
// formula's or cask's name.
constexpr std::string_view kBrewCatalog = R"(
[agents.codex]
program = "codex"
[agents.codex.sources.homebrew_cask]
label = "Homebrew cask"
[agents.codex.sources.homebrew_cask.upgrade]
macos = "brew upgrade --cask codex"
[agents.codex.sources.homebrew_formula]
label = "Homebrew formula"
[agents.codex.sources.homebrew_formula.upgrade]
macos = "brew upgrade  codex-cli  "
[agents.codex.sources.npm_global]
package = "@openai/codex"
[agents.claude]
program = "claude"
[agents.claude.sources.homebrew_cask]
label = "Homebrew cask"
[agents.claude.sources.homebrew_cask.upgrade]
macos = "   "
)";

class HomebrewTest : public ChildRunTest {
 protected:
  ob::UpdateCheckOptions options() {
    ob::UpdateCheckOptions o;
    o.platform = Platform::MacOS;
    auto catalog = common::agent_detection::parse_source_catalog(kBrewCatalog);
    EXPECT_TRUE(catalog.has_value()) << catalog.error().full();
    o.source_catalog = *catalog;
    o.brew_env = env_with_bin(bin_);
    o.brew_limit = 10s;
    return o;
  }
  void fake_brew(const std::string& body) {
    write_script(bin_, "brew", "printf '%s\\n' \"$@\" > '" + (dir_ / "brew.args").string() + "'\n" + body);
  }
  bool brew_ran() const { return fs::exists(dir_ / "brew.args"); }
  common::Result<std::optional<std::string>> lookup(const std::string& agent, const std::string& source,
                                                    ob::UpdateCheckOptions o) {
    return common::runtime::block_on(ob::homebrew_latest_version(agent, source, std::move(o)));
  }
};

TEST_F(HomebrewTest, AsksBrewForTheCaskOrFormula) {
  struct Case {
    std::string name;
    std::string source;
    std::string output;
    std::string expected_args;
    std::optional<std::string> latest;
    std::string error;
  };
  const Case cases[] = {
      {"cask", "homebrew_cask", R"({"formulae":[],"casks":[{"token":"codex","version":"0.47.0"}]})",
       "info\n--json=v2\n--cask\ncodex\n", "0.47.0", ""},
      {"formula", "homebrew_formula", R"({"formulae":[{"name":"codex-cli","versions":{"stable":"0.46.1"}}]})",
       "info\n--json=v2\n--formula\ncodex-cli\n", "0.46.1", ""},
      {"no casks", "homebrew_cask", R"({"formulae":[],"casks":[]})", "info\n--json=v2\n--cask\ncodex\n",
       std::nullopt, ""},
      {"version not a string", "homebrew_cask", R"({"casks":[{"version":47}]})", "info\n--json=v2\n--cask\ncodex\n",
       std::nullopt, ""},
      {"stable missing", "homebrew_formula", R"({"formulae":[{"versions":{"head":"HEAD"}}]})",
       "info\n--json=v2\n--formula\ncodex-cli\n", std::nullopt, ""},
      {"not JSON", "homebrew_cask", "Error: brew is updating", "info\n--json=v2\n--cask\ncodex\n", std::nullopt,
       "parse brew info"},
  };
  for (const auto& c : cases) {
    fake_brew("cat <<'JSON'\n" + c.output + "\nJSON\n");
    const auto got = lookup("codex", c.source, options());
    EXPECT_EQ(read_file(dir_ / "brew.args"), c.expected_args) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().full();
      EXPECT_EQ(*got, c.latest) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
}

TEST_F(HomebrewTest, FailureStatusGivesNoVersion) {
  fake_brew("echo '{\"casks\":[{\"version\":\"1.0.0\"}]}'; echo 'Error: No available cask' >&2; exit 1");
  const auto got = lookup("codex", "homebrew_cask", options());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::nullopt);
}

TEST_F(HomebrewTest, NoUpgradeCommandRunsNoBrew) {
  fake_brew("echo '{}'");
  // No upgrade command for the platform; a blank upgrade command; the
  // built-in catalog, which has no Homebrew sources.
  auto windows = options();
  windows.platform = Platform::Windows;
  auto builtin = options();
  builtin.source_catalog.reset();
  const std::pair<std::string, ob::UpdateCheckOptions> cases[] = {
      {"codex", windows}, {"claude", options()}, {"codex", builtin}, {"nobody", options()}};
  for (const auto& [agent, o] : cases) {
    const auto got = lookup(agent, "homebrew_cask", o);
    ASSERT_TRUE(got.has_value()) << agent;
    EXPECT_EQ(*got, std::nullopt) << agent;
  }
  EXPECT_FALSE(brew_ran());
}

TEST_F(HomebrewTest, ItsOwnLimitFailsTheLookup) {
  fake_brew("exec sleep 30");
  auto o = options();
  o.brew_limit = 300ms;
  const auto got = lookup("codex", "homebrew_cask", o);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "version check timed out");
}

TEST_F(HomebrewTest, SourceDecidesWhereToAsk) {
  korvane_testing::ScopedEnv no_proxy("no_proxy", "127.0.0.1");
  korvane_testing::LocalHttpServer registry([](const korvane_testing::HttpRequest&) {
    return korvane_testing::HttpResponse::json(R"({"dist-tags":{"latest":"9.9.9"}})");
  });
  fake_brew(R"(echo '{"casks":[{"version":"1.0.0"}]}')");
  auto o = options();
  o.registries = {registry.base(), registry.base(), 10s};
  StartkitChoices choices;
  struct Case {
    std::string agent;
    std::string source;
    std::optional<std::string> latest;
  };
  const Case cases[] = {
      {"codex", "npm_global", "9.9.9"},     {"codex", "homebrew_cask", "1.0.0"}, {"codex", "native", std::nullopt},
      {"codex", "path", std::nullopt},      {"codex", "npm_managed", std::nullopt},
      {"claude", "npm_global", std::nullopt},  // no package for it in this catalog
  };
  for (const auto& c : cases) {
    const auto got = common::runtime::block_on(ob::latest_version_for_agent_source(c.agent, c.source, choices, o));
    ASSERT_TRUE(got.has_value()) << c.source << ": " << got.error().full();
    EXPECT_EQ(*got, c.latest) << c.agent << " " << c.source;
  }
  ASSERT_EQ(registry.requests().size(), 1u);
  EXPECT_EQ(registry.requests()[0].target, "/%40openai%2Fcodex");
}

TEST(UpdateOutcome, MessageAndLatestVersion) {
  struct Case {
    std::optional<std::string> current;
    std::optional<ob::LookupOutcome> outcome;
    std::string message;
    std::optional<std::string> latest;
  };
  using O = ob::LookupOutcome;
  const Case cases[] = {
      {std::nullopt, std::nullopt, "Unable to check updates", std::nullopt},
      {"1.2.3", O{false, std::nullopt}, "Unable to check updates", std::nullopt},
      {"1.2.3", O{true, std::nullopt}, "Update check timed out", std::nullopt},
      {"1.2.3", O{false, "1.2.3"}, "Already up to date", "1.2.3"},
      {"1.2.3", O{false, "1.2.4"}, "Manual update required 1.2.4", "1.2.4"},
      {"1.2.3", O{false, "1.2.2"}, "Manual update required 1.2.2", "1.2.2"},
      {"1.2.3-beta.1", O{false, "1.2.3"}, "Manual update required 1.2.3", "1.2.3"},
      {"1.2.3", O{false, "v1.2.3"}, "Manual update required v1.2.3", "v1.2.3"},
  };
  for (const auto& c : cases) {
    StartkitItemReport report;
    ob::apply_update_outcome(report, c.current, c.outcome);
    EXPECT_EQ(report.message, std::optional<std::string>(c.message));
    EXPECT_EQ(report.latest_version, c.latest);
  }
}

TEST(UpdateCheckRequest, ObjectAndArrayForms) {
  const auto object = ob::parse_update_check_request(
      R"({"agentIds":["codex","claude"],"choices":{"agents":["codex"],"source":"global"},"extra":1})");
  ASSERT_TRUE(object.has_value()) << object.error().full();
  EXPECT_EQ(object->agent_ids, (std::vector<std::string>{"codex", "claude"}));
  EXPECT_EQ(object->choices.source, "global");

  const auto array = ob::parse_update_check_request(R"([["codex"],{}])");
  ASSERT_TRUE(array.has_value()) << array.error().full();
  EXPECT_EQ(array->choices.source, "cn");
  EXPECT_EQ(array->choices.toolchain_mode.name(), "system");

  const std::string invalid[] = {
      R"({"agentIds":["codex"]})",
      R"({"choices":{}})",
      R"({"agentIds":["codex"],"agentIds":["claude"],"choices":{}})",
      R"({"agentIds":"codex","choices":{}})",
      R"({"agentIds":[1],"choices":{}})",
      R"({"agentIds":["codex"],"choices":null})",
      R"([["codex"]])",
      R"([["codex"],{},1])",
      R"("codex")",
  };
  for (const auto& text : invalid) EXPECT_FALSE(ob::parse_update_check_request(text).has_value()) << text;
}

}  // namespace
