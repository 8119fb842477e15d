/*
 * Tests that the startkit scan turns manifest items into status reports, and that each kind of
 * item is checked in its own way. The kinds covered are detect scripts, configuration keys,
 * managed npm packages and agent command-line tools. ScanFixture builds a context from a temporary
 * directory, fake services and manifest text that each test extends. scan_item takes one item
 * through that context, while startkit_scan and scan_with_progress take the whole plan and send
 * progress events to a RecordingSink. The agent tests drive FakeServices directly: they set which
 * executables are configured or detected and how long detection takes, and afterwards read back
 * which detections, installs and cancellations took place.
 */
#include "startkit/scan.hpp"

#include "startkit/agent_cli.hpp"
#include "startkit/config_item.hpp"
#include "startkit/managed_npm_package.hpp"
#include "testing/desktop/recording_sink.hpp"
#include "testing/desktop/startkit_fixture.hpp"
#include "testing/fixtures.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace sk = korvane_desktop::startkit;
using korvane_testing::FakeServices;
using korvane_testing::agent_candidate;
using korvane_testing::RecordingSink;
using korvane_testing::StartkitDirs;
using korvane_testing::wait_for;
using common::config::ToolchainMode;
using common::record::dump;

// Builds a bare item with only an id and a label, so a test can set just the fields its case
// depends on.
sk::StartkitItem item(const std::string& id, const std::string& label = "Thing") {
  sk::StartkitItem it;
  it.id = id;
  it.label = label;
  return it;
}

// execute_agent_cli_item with the item's scope made of these and an empty
// manifest (no masking words, no download sources).
sk::StartkitItemReport execute_agent_tool(const sk::StartkitItem& it, const std::string& agent_id,
                                          const sk::StartkitChoices& choices, const sk::ItemProgress* progress,
                                          std::shared_ptr<FakeServices> services, const fs::path& temp_base) {
  // A default-constructed manifest has no masking words and no download sources. The work
  // directory is placed under temp_base, so ownership and permission checks on it act on a
  // directory the test controls.
  const sk::Manifest manifest;
  sk::StartkitContext context;
  context.paths.work_dir = temp_base / "korvane-startkit";
  context.services = std::move(services);
  const nlohmann::json settings = nlohmann::json::object();
  sk::StartkitItem agent_item = it;
  agent_item.agent_id = agent_id;
  // The outer result only tells whether the task itself finished; success or failure of the tool
  // appears in the report's status instead.
  auto done = wait_for(
      sk::execute_agent_cli_item(agent_item, sk::ItemScope{manifest, settings, choices, context, {}, progress}));
  if (!done) {  // never: every failure is a report
    ADD_FAILURE() << done.error().full();
    return {};
  }
  return std::move(*done);
}

// Each fixture owns its own temporary directories and fake services, so scripts and settings
// written by one test never reach another. manifest_text starts as the shared test head and is
// extended by appending item tables.
struct ScanFixture {
  StartkitDirs dirs;
  std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
  std::string manifest_text = korvane_testing::test_manifest_head();

  ScanFixture() { services->env = korvane_testing::test_script_env(); }

  sk::StartkitContext context() const { return dirs.context(manifest_text, services); }

  // Parses manifest_text again on every call, so edits made to it after construction still take
  // effect. If parsing fails, the EXPECT records the failure before the result is used.
  sk::StartkitItemReport scan(const sk::StartkitItem& it, const nlohmann::json& settings = nlohmann::json::object(),
                              const sk::StartkitChoices& choices = {}) {
    auto m = sk::read_manifest(manifest_text);
    EXPECT_TRUE(m);
    const auto ctx = context();
    return wait_for(sk::scan_item(*m, it, settings, choices, ctx));
  }
};

// Each item yields exactly two events in plan order: a "running" event with "Checking" and a null
// report, then a final event that carries the full report. An item with no detect script ends as
// "pending" with a fixed message rather than an error.
TEST(StartkitScan, ReportsEachItemBetweenTwoEvents) {
  ScanFixture f;
  f.dirs.script("a.sh", "echo '{\"status\":\"ok\",\"version\":\"1\"}'");
  f.manifest_text += R"(
[[items]]
id = "x.a"
label = "A"
include_if = ["always"]
[items.detect]
linux = "scripts/a.sh"

[[items]]
id = "x.b"
label = "B"
include_if = ["always"]
)";
  RecordingSink sink;
  // Empty settings and default choices, so the plan's platform and source come from the test
  // manifest head.
  const auto result = wait_for(sk::startkit_scan(sink, nlohmann::json::object(), {}, f.context()));
  ASSERT_TRUE(result) << result.error().full();
  const std::string a_report =
      R"({"id":"x.a","label":"A","group":"","category":"","status":"ok","severity":null,"version":"1","path":null,)"
      R"("message":null,"actions":[],"secret":false,"settingsKey":null})";
  const std::string b_report =
      R"({"id":"x.b","label":"B","group":"","category":"","status":"pending","severity":null,"version":null,"path":null,)"
      R"("message":"这个项目还没有配置检测方式","actions":[],"secret":false,"settingsKey":null})";
  EXPECT_EQ(sink.events(),
            (std::vector<RecordingSink::Event>{
                {"startkit-progress", R"({"id":"x.a","label":"A","status":"running","message":"Checking","report":null})"},
                {"startkit-progress", R"({"id":"x.a","label":"A","status":"ok","message":null,"report":)" + a_report + "}"},
                {"startkit-progress", R"({"id":"x.b","label":"B","status":"running","message":"Checking","report":null})"},
                {"startkit-progress",
                 R"({"id":"x.b","label":"B","status":"pending","message":"这个项目还没有配置检测方式","report":)" + b_report + "}"},
            }));
  // The final result repeats the plan (platform, source, ids and item summaries) next to the
  // reports, and the reports match the ones sent in the progress events.
  EXPECT_EQ(dump(sk::to_json(*result)),
            R"({"plan":{"platform":"linux","source":"cn","itemIds":["x.a","x.b"],"items":[)"
            R"({"id":"x.a","label":"A","group":"","category":"","description":null,"severity":null,"kind":null,)"
            R"("managed":false,"hasRepair":false,"secret":false,"settingsKey":null},)"
            R"({"id":"x.b","label":"B","group":"","category":"","description":null,"severity":null,"kind":null,)"
            R"("managed":false,"hasRepair":false,"secret":false,"settingsKey":null}]},"reports":[)" +
                a_report + "," + b_report + "]}");
}

// A manifest that fails to parse ends the scan with an error rather than a report, and the error
// names the settings file.
TEST(StartkitScan, CommandFailures) {
  ScanFixture f;
  f.manifest_text = "nonsense = [";
  RecordingSink sink;
  const auto broken = wait_for(sk::startkit_scan(sink, nlohmann::json::object(), {}, f.context()));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "parsing startkit/settings.toml");

  // A plan naming an id that the manifest lacks.
  ScanFixture g;
  auto m = sk::read_manifest(g.manifest_text);
  ASSERT_TRUE(m);
  // The plan lists only "ghost", with no item entries. The scan is refused before anything is sent
  // to the sink, so the sink stays empty.
  sk::StartkitPlan plan{"linux", "cn", {"ghost"}, {}};
  const auto unknown = wait_for(sk::scan_with_progress(&sink, *m, plan, nlohmann::json::object(), {}, g.context()));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown startkit item: ghost");
  EXPECT_TRUE(sink.events().empty());
}

// The settings hold empty-string keys on purpose. Each dotted settings_key is split on dots, and
// empty segments are looked up as literal empty keys, so ".x" reaches {"": {"x": "y"}} and "a..b"
// reaches a → "" → b.
TEST(StartkitScan, ConfigurationValues) {
  const nlohmann::json settings = {
      {"providers", {{"main", {{"key", "sk-1"}, {"blank", " \t "}, {"number", 3}, {"list", {"a"}}}}}},
      {"", {{"x", "y"}}},
      {"a", {{"", {{"b", "z"}}}}},
  };
  struct Case {
    const char* key;  // nullptr: no settings_key
    bool set;
  };
  // Only a string value that is not just whitespace counts as configured. Blank strings, numbers,
  // lists, list indexes, objects, missing keys, paths that continue past a string, and an item
  // with no settings_key all give NeedsConfig with the "configure" action.
  const Case cases[] = {
      {"providers.main.key", true},   {"providers.main.blank", false}, {"providers.main.number", false},
      {"providers.main.list", false}, {"providers.main.list.0", false}, {"missing.key", false},
      {"providers.main", false},      {".x", true},                    {"a..b", true},
      {"providers.main.key.more", false}, {nullptr, false},
  };
  for (const auto& c : cases) {
    auto it = item("config.x");
    it.kind = sk::ItemKind::Config;
    if (c.key) it.settings_key = c.key;
    const auto r = sk::scan_config_item(it, settings);
    if (c.set) {
      EXPECT_EQ(r.status, sk::StartkitItemStatus::Ok) << (c.key ? c.key : "none");
      EXPECT_EQ(r.message, "Configured");
      EXPECT_TRUE(r.actions.empty());
    } else {
      EXPECT_EQ(r.status, sk::StartkitItemStatus::NeedsConfig) << (c.key ? c.key : "none");
      EXPECT_EQ(r.message, "Needs configuration");
      EXPECT_EQ(r.actions, std::vector<std::string>{"configure"});
    }
  }
  // Settings that are not an object at all.
  auto it = item("config.x");
  // The item's kind is left unset here, but scan_config_item still reads settings_key; an array as
  // the settings root counts as not configured.
  it.settings_key = "a";
  EXPECT_EQ(sk::scan_config_item(it, nlohmann::json::array({"a"})).status, sk::StartkitItemStatus::NeedsConfig);
}

// The checks run in a fixed order, and each step below adds one field so that the next check is
// reached. With no npm package the item is Blocked; with no plugin dependency it is Blocked; with
// no install present it is Missing with "install"; once installed it is Ok.
TEST(StartkitScan, ManagedNpmPackages) {
  korvane_testing::TempDir tmp;
  auto it = item("tools.lint", "Linter");
  it.kind = sk::ItemKind::ManagedNpmPackage;

  // No npm_package set yet, so the item is Blocked before any directory is looked at.
  auto r = sk::scan_managed_npm_package_item(it, tmp / "korvane-startkit");
  EXPECT_EQ(r.status, sk::StartkitItemStatus::Blocked);
  EXPECT_EQ(r.message, "没有配置要安装的 npm 包");

  it.npm_package = "@scope/fake-lint@2.0.0";
  r = sk::scan_managed_npm_package_item(it, tmp / "korvane-startkit");
  EXPECT_EQ(r.status, sk::StartkitItemStatus::Blocked);
  EXPECT_EQ(r.message, "没有找到安装目录");

  // The dependency name picks managed/plugins/<name> under the work directory. That directory does
  // not exist yet, so the item reports Missing and offers an install.
  it.plugin_dependency = "lint";
  r = sk::scan_managed_npm_package_item(it, tmp / "korvane-startkit");
  EXPECT_EQ(r.status, sk::StartkitItemStatus::Missing);
  EXPECT_EQ(r.message, "将安装 Linter");
  EXPECT_EQ(r.actions, std::vector<std::string>{"install"});

  // ensure_private_dir creates the plugin directory under the work directory before the fake
  // install is written into it.
  const fs::path dir = tmp / "korvane-startkit/managed/plugins/lint";
  ASSERT_TRUE(sk::ensure_private_dir(tmp / "korvane-startkit", dir));
  korvane_testing::write_file(dir / "node_modules/@scope/fake-lint/package.json", R"({"version":"2.0.0"})");
  korvane_testing::write_script(dir / "node_modules/.bin", "fake-lint", "exit 0");  // the bin is named after the package
  // With the bin in place the report is Ok, and the path is the canonical path of the executable.
  r = sk::scan_managed_npm_package_item(it, tmp / "korvane-startkit");
  EXPECT_EQ(r.status, sk::StartkitItemStatus::Ok);
  EXPECT_EQ(r.message, "Linter 已准备好");
  EXPECT_EQ(r.path, fs::canonical(dir / "node_modules/.bin/fake-lint").string());
  // The package.json holds a version, but the report's version stays empty.
  EXPECT_EQ(r.version, std::nullopt);

  // Once program is set, the scan looks for node_modules/.bin/other instead of the package name,
  // and that file is absent.
  it.program = "other";  // `program` names the executable
  EXPECT_EQ(sk::scan_managed_npm_package_item(it, tmp / "korvane-startkit").status, sk::StartkitItemStatus::Missing);

  // A directory someone else could write to is not trusted.
  ::chmod((tmp / "korvane-startkit/managed").c_str(), 0777);
  it.program.reset();
  // The managed directory was made writable by everyone, so the scan stops with Error and names
  // the directory, instead of reporting Ok.
  r = sk::scan_managed_npm_package_item(it, tmp / "korvane-startkit");
  EXPECT_EQ(r.status, sk::StartkitItemStatus::Error);
  EXPECT_EQ(r.message, "startkit directory \"" + (tmp / "korvane-startkit/managed").string() +
                           "\" is not safe to use: other users can write to it");
}

// Detect-script answers for a few known item ids are replaced with built-in manual guidance. For
// essentials.node, a "missing" answer becomes Blocked: its message and actions are replaced, its
// command and link are set from built-in values, and the script's version and path are kept.
TEST(StartkitScan, DetectScriptsAndManualGuidance) {
  ScanFixture f;
  f.dirs.script("missing.sh",
                "echo '{\"status\":\"missing\",\"version\":\"18.0.0\",\"path\":\"/usr/bin/node\",\"message\":\"old\","
                "\"actions\":[\"install\"],\"manual_command\":\"brew install node\"}'");
  f.dirs.script("ok.sh", "echo '{\"status\":\"ok\",\"message\":\"fine\",\"manual_command\":\"keep\"}'");
  f.dirs.script("error.sh", "echo '{\"status\":\"error\",\"message\":\"bad\"}'");

  // No min_version is set, so the message uses 22.0.0 as the lowest accepted version.
  auto node = item("essentials.node", "Node.js");
  node.detect = sk::PlatformScript{};
  node.detect->linux = "scripts/missing.sh";
  auto r = f.scan(node);
  EXPECT_EQ(dump(sk::to_json(r)),
            R"({"id":"essentials.node","label":"Node.js","group":"","category":"","status":"blocked","severity":null,)"
            R"("version":"18.0.0","path":"/usr/bin/node","message":"请安装 Node.js 22.0.0 或更新版本。Node.js 安装包会自带 npm。装好后重新检查。",)"
            R"("actions":["manual"],"manualUrl":"https://nodejs.org/en/download","secret":false,"settingsKey":null})");
  // A min_version on the item replaces the default in the guidance text.
  node.min_version = "24.1.0";
  EXPECT_EQ(f.scan(node).message, "请安装 Node.js 24.1.0 或更新版本。Node.js 安装包会自带 npm。装好后重新检查。");

  node.detect->linux = "scripts/ok.sh";
  // An "ok" answer passes through unchanged, including the script's own manual_command.
  r = f.scan(node);
  EXPECT_EQ(r.status, sk::StartkitItemStatus::Ok);
  EXPECT_EQ(r.manual_command, "keep");

  node.detect->linux = "scripts/error.sh";  // an error report gets no guidance
  r = f.scan(node);
  EXPECT_EQ(r.status, sk::StartkitItemStatus::Error);
  EXPECT_EQ(r.message, "bad");

  // essentials.git receives its own guidance text, command and link in place of the script's
  // answer. This still happens on Linux, even though the command it sets comes from a different
  // platform.
  auto git = item("essentials.git", "Git");
  git.detect = sk::PlatformScript{};
  git.detect->linux = "scripts/missing.sh";
  r = f.scan(git);
  EXPECT_EQ(r.status, sk::StartkitItemStatus::Blocked);
  EXPECT_EQ(r.message, "请先安装 Git，然后重新检查。");
  EXPECT_EQ(r.manual_command, "xcode-select --install");
  EXPECT_EQ(r.manual_url, "https://developer.apple.com/documentation/xcode/installing-the-command-line-tools/");
  EXPECT_EQ(r.actions, std::vector<std::string>{"manual"});

  // Any other item keeps the script's answer.
  auto other = item("essentials.other");
  // An id with no built-in guidance keeps the script's status and manual command exactly.
  other.detect = git.detect;
  r = f.scan(other);
  EXPECT_EQ(r.status, sk::StartkitItemStatus::Missing);
  EXPECT_EQ(r.manual_command, "brew install node");
}

// Without any detect script the item stays pending. If scripts exist only for other platforms, the
// item is Blocked, and the message names the current platform.
TEST(StartkitScan, ItemsWithoutAScriptToRun) {
  ScanFixture f;
  auto it = item("x.y");
  auto r = f.scan(it);
  EXPECT_EQ(r.status, sk::StartkitItemStatus::Pending);
  EXPECT_EQ(r.message, "这个项目还没有配置检测方式");

  // Even for essentials.node, whose missing answers get guidance, the "unsupported platform"
  // result stays Blocked with no actions.
  it.id = "essentials.node";
  it.detect = sk::PlatformScript{};
  it.detect->windows = "scripts/windows/detect-node.ps1";
  r = f.scan(it);
  EXPECT_EQ(r.status, sk::StartkitItemStatus::Blocked) << "no guidance turns this into something else";
  EXPECT_EQ(r.message, "当前系统暂不支持自动检测：linux");
  EXPECT_TRUE(r.actions.empty());
}

TEST(StartkitScan, TimedOutDetectScriptGetsNoGuidance) {
  ScanFixture f;
  // A time limit of zero makes the script time out at once; the resulting Error keeps the runner's
  // message and gets no manual link.
  f.manifest_text = korvane_testing::test_manifest_head(0);
  f.dirs.script("slow.sh", "exec sleep 30");
  auto node = item("essentials.node", "Node.js");
  node.detect = sk::PlatformScript{};
  node.detect->linux = "scripts/slow.sh";
  const auto r = f.scan(node);
  EXPECT_EQ(r.status, sk::StartkitItemStatus::Error);
  EXPECT_EQ(r.message, "running startkit script");
  EXPECT_EQ(r.manual_url, std::nullopt);
}

// The id agents.codex.cli marks the item as an agent tool, and that wins over kind = "config". The
// report comes from the detected candidate, not from settings.
TEST(StartkitScan, AgentToolIdWinsOverKind) {
  ScanFixture f;
  f.services->detected["codex"] = agent_candidate("/bin/codex", "1.0.0", "path", "PATH");
  auto m = sk::read_manifest(f.manifest_text + R"(
[[items]]
id = "agents.codex.cli"
label = "Codex CLI"
kind = "config"
)");
  ASSERT_TRUE(m) << m.error().full();
  // The appended item is the only one in the parsed manifest, so items.at(0) is that item.
  const auto r = f.scan(m->items.at(0));
  EXPECT_EQ(r.status, sk::StartkitItemStatus::Ok);
  EXPECT_EQ(r.message, "已找到 PATH");
}

// ---------------------------------------------------------------- agent tools

TEST(AgentCliItem, ConfiguredExecutableComesFirst) {
  // A configured candidate is used as is, and detection never runs, even though a detected copy
  // with a different version exists.
  FakeServices services;
  services.configured["codex"] = agent_candidate("/home/u/bin/codex", "0.9.0", "manual_path", "手动路径");
  services.detected["codex"] = agent_candidate("/usr/bin/codex", "0.1.0", "path", "PATH");
  const auto r = wait_for(sk::scan_agent_cli_item(item("agents.codex.cli", "Codex CLI"), "codex", {}, services));
  EXPECT_EQ(r.status, sk::StartkitItemStatus::Ok);
  EXPECT_EQ(r.message, "已找到 手动路径");
  EXPECT_EQ(r.path, "/home/u/bin/codex");
  EXPECT_EQ(r.version, "0.9.0");
  EXPECT_TRUE(services.detections().empty()) << "detection is not run";
}

TEST(AgentCliItem, NothingFound) {
  struct Case {
    const char* agent;
    const char* label;
    const char* mode;
    sk::StartkitItemStatus status;
    const char* message;
    std::vector<std::string> actions;
  };
  // With nothing found, the result depends on whether the agent has a built-in installer and on
  // the mode. A known agent is Missing with "install", and the message differs between system and
  // managed modes. An unknown agent is Blocked with "manual". The capitalised "Managed" is not
  // read as the managed mode.
  const Case cases[] = {
      {"claude", "Claude Code", "system", sk::StartkitItemStatus::Missing, "将通过 npm安装 Claude Code", {"install"}},
      {"claude", "Claude Code", "managed", sk::StartkitItemStatus::Missing, "将到 Korvane 管理目录安装 Claude Code",
       {"install"}},
      {"claude", "Claude Code", "Managed", sk::StartkitItemStatus::Missing, "将通过 npm安装 Claude Code", {"install"}},
      {"nobody", "Nobody", "system", sk::StartkitItemStatus::Blocked,
       "没有在这台电脑上找到 Nobody。请先安装它，然后重新检查。", {"manual"}},
      {"nobody", "Nobody", "managed", sk::StartkitItemStatus::Blocked,
       "Nobody 暂时没有内置安装方式，请手动安装后再检查。", {"manual"}},
  };
  for (const auto& c : cases) {
    FakeServices services;
    sk::StartkitChoices choices;
    choices.toolchain_mode = ToolchainMode::from_choice(c.mode);
    const auto r = wait_for(sk::scan_agent_cli_item(item(std::string("agents.") + c.agent + ".cli", c.label), c.agent,
                                                    choices, services));
    EXPECT_EQ(r.status, c.status) << c.agent << " " << c.mode;
    EXPECT_EQ(r.message, c.message) << c.agent << " " << c.mode;
    EXPECT_EQ(r.actions, c.actions) << c.agent << " " << c.mode;
    EXPECT_EQ(r.version, std::nullopt);
    EXPECT_EQ(r.path, std::nullopt);
    EXPECT_EQ(r.manual_url, std::nullopt);
    EXPECT_EQ(r.manual_command, std::nullopt) << "the built-in catalog has no native install command";
    // Each case runs detection exactly once, recording the agent id together with the resolved
    // mode name.
    EXPECT_EQ(services.detections(),
              std::vector<std::string>{std::string(c.agent) + " " + std::string(choices.toolchain_mode.name())});
  }
}

// The "x" agent has no catalog entry. For it, the guidance step keeps the status and message, sets
// actions to just "manual", and clears any link or command left from before.
TEST(AgentCliItem, ManualGuidanceReplacesActionsAndUrl) {
  sk::StartkitItemReport r = sk::base_report(item("agents.x.cli"));
  r.status = sk::StartkitItemStatus::Blocked;
  r.message = "keep";
  r.actions = {"install"};
  r.manual_url = "https://gone";
  r.manual_command = "gone";
  r = sk::apply_agent_manual_guidance(std::move(r), "x");
  EXPECT_EQ(r.status, sk::StartkitItemStatus::Blocked);
  EXPECT_EQ(r.message, "keep");
  EXPECT_EQ(r.actions, std::vector<std::string>{"manual"});
  EXPECT_EQ(r.manual_url, std::nullopt);
  EXPECT_EQ(r.manual_command, std::nullopt);
}

// When detection already finds a copy, execution returns Ok straight away: the progress callback
// is never called and no install is requested.
TEST(AgentCliItem, ExecuteReportsADetectedCopyWithoutInstalling) {
  auto services = std::make_shared<FakeServices>();
  korvane_testing::TempDir tmp;
  services->detected["codex"] = agent_candidate("/usr/bin/codex", "1.0.0", "path", "PATH");
  int calls = 0;
  // Counts callback calls so the test can show that no progress was sent.
  const sk::ItemProgress progress = [&](const sk::StartkitItem&, std::string) {
    ++calls;
  };
  const auto r = execute_agent_tool(item("agents.codex.cli", "Codex CLI"), "codex", {}, &progress, services, tmp.path());
  EXPECT_EQ(r.status, sk::StartkitItemStatus::Ok);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(services->installs().empty());
}

TEST(AgentCliItem, ManagedInstallRefusesAPlantedDirectory) {
  auto services = std::make_shared<FakeServices>();
  korvane_testing::TempDir tmp;
  // The work directory itself is made writable by everyone. In managed mode it is checked before
  // any install, so the install is never requested and the error names that directory.
  fs::create_directories(tmp / "korvane-startkit/managed");
  ::chmod((tmp / "korvane-startkit").c_str(), 0777);
  sk::StartkitChoices choices;
  choices.toolchain_mode = ToolchainMode::Managed;
  const auto r =
      execute_agent_tool(item("agents.codex.cli", "Codex CLI"), "codex", choices, nullptr, services, tmp.path());
  EXPECT_EQ(r.status, sk::StartkitItemStatus::Error);
  EXPECT_EQ(r.message, "startkit directory \"" + (tmp / "korvane-startkit").string() +
                           "\" is not safe to use: other users can write to it");
  EXPECT_TRUE(services->installs().empty());
}

// Reports come back in the order the agents were requested, not the order their detections finish.
TEST(AgentCliReports, AnswersInRequestOrder) {
  auto services = std::make_shared<FakeServices>();
  services->detected["codex"] = agent_candidate("/usr/bin/codex", "1.0.0", "path", "PATH");
  // claude's detection is delayed, so codex finishes first, yet claude's report still comes first.
  services->detect_delay["claude"] = std::chrono::milliseconds(300);  // codex finishes first
  auto m = sk::load_manifest();
  ASSERT_TRUE(m);
  const auto both = wait_for(sk::scan_agent_cli_reports(*m, {"claude", "codex"}, {}, services));
  ASSERT_TRUE(both) << both.error().full();
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0].id, "agents.claude.cli");
  EXPECT_EQ((*both)[0].status, sk::StartkitItemStatus::Missing);
  EXPECT_EQ((*both)[1].id, "agents.codex.cli");
  EXPECT_EQ((*both)[1].status, sk::StartkitItemStatus::Ok);

  // An id with no CLI item in the manifest is dropped, while a repeated id gives a repeated
  // report, so three requests give two reports.
  const auto one = wait_for(sk::scan_agent_cli_reports(*m, {"codex", "claude-desktop", "codex"}, {}, services));
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 2u);
  EXPECT_EQ((*one)[0].id, "agents.codex.cli");
  EXPECT_EQ((*one)[1].id, "agents.codex.cli");

  const auto none = wait_for(sk::scan_agent_cli_reports(*m, {}, {}, services));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // A detection that throws turns the whole call into an error prefixed "task failed:" instead of
  // a report.
  services->throw_in_detection = true;
  const auto failed = wait_for(sk::scan_agent_cli_reports(*m, {"codex"}, {}, services));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "task failed: detector exploded");
}

// One failing detection ends the whole call at once rather than after the slowest one, and the
// other detections that are still waiting are cancelled.
TEST(AgentCliReports, AFailingTaskEndsTheScanAtOnceAndCancelsTheOthers) {
  auto services = std::make_shared<FakeServices>();
  services->detect_delay["claude"] = std::chrono::seconds(10);
  // codex throws straight away while claude would take 10 s, so the result must arrive before
  // claude's delay is over.
  services->detection_throws_for = {"codex"};
  auto m = sk::load_manifest();
  ASSERT_TRUE(m);
  const auto start = std::chrono::steady_clock::now();
  const auto failed = wait_for(sk::scan_agent_cli_reports(*m, {"claude", "codex"}, {}, services));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));  // not after claude's 10 s
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "task failed: detector exploded");
  // The claude scan still waiting is cancelled.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Cancellation is recorded asynchronously, so the loop polls for up to 5 s before the check.
  while (services->cancelled_detections().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(services->cancelled_detections(), std::vector<std::string>{"claude"});
}

}  // namespace
