// Whole install runs: the exact events, in order, against a small manifest
// and a temporary resource folder.
#include "startkit/install_run.hpp"

#include "testing/desktop/recording_sink.hpp"
#include "testing/desktop/run_state_probe.hpp"
#include "testing/desktop/startkit_fixture.hpp"
#include "testing/fixtures.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace sk = korvane_desktop::startkit;
using korvane_testing::FakeServices;
using korvane_testing::agent_candidate;
using korvane_testing::RecordingSink;
using korvane_testing::start_would_be_accepted;
using korvane_testing::StartkitDirs;
using korvane_testing::wait_until_start_accepted;
using Event = RecordingSink::Event;

// The shipped Linux Node.js detect script, found relative to the test source folder; RunFixture
// copies it under the resource root so the essentials.node item's detect path of
// scripts/linux/detect-node.sh resolves to it.
const fs::path kDetectNode =
    fs::path(KORVANE_TEST_DIR) / ".." / "resources" / "startkit" / "scripts" / "linux" / "detect-node.sh";

// Items appended to test_manifest_head. Each test's choices pull items in through include_if, so
// {"agents":["script"]} plans only tools.script. The agent items depend on essentials.node, so a
// failed Node.js check skips them. tools.slow and tools.after share "agent:slow", so a cancel
// during the slow install can show that the later item never ran.
const std::string kItems = R"(
[[items]]
id = "essentials.node"
label = "Node.js"
group = "computer"
category = "essentials"
platforms = ["macos", "windows", "linux"]
include_if = ["agent:claude", "agent:codex"]
severity = "blocker"
min_version = "22.0.0"
[items.detect]
linux = "scripts/linux/detect-node.sh"

[[items]]
id = "agents.codex.cli"
label = "Codex CLI"
group = "agents"
category = "agents"
include_if = ["agent:codex"]
depends_on = ["essentials.node"]
severity = "blocker"

[[items]]
id = "agents.claude.cli"
label = "Claude Code"
group = "agents"
category = "agents"
include_if = ["agent:claude"]
depends_on = ["essentials.node"]
severity = "blocker"

[[items]]
id = "config.api"
label = "API key"
category = "config"
kind = "config"
include_if = ["agent:config"]
settings_key = "providers.main.key"
secret = true

[[items]]
id = "tools.lint"
label = "Linter"
group = "computer"
kind = "managed_npm_package"
managed = true
plugin_dependency = "lint"
npm_package = "fake-lint@1.0.0"
include_if = ["agent:lint"]

[[items]]
id = "tools.script"
label = "Script tool"
group = "computer"
include_if = ["agent:script"]
[items.detect]
linux = "scripts/detect-tool.sh"
[items.install]
linux = "scripts/install-tool.sh"

[[items]]
id = "tools.slow"
label = "Slow tool"
include_if = ["agent:slow"]
[items.detect]
linux = "scripts/detect-missing.sh"
[items.install]
linux = "scripts/install-slow.sh"

[[items]]
id = "tools.hang"
label = "Hanging check"
include_if = ["agent:hang"]
[items.detect]
linux = "scripts/detect-hang.sh"

[[items]]
id = "tools.after"
label = "After"
include_if = ["agent:slow"]
[items.detect]
linux = "scripts/detect-after.sh"
)";

// A run against the test manifest, the real detect-node script and fake
// agent detection and npm.
struct RunFixture {
  // Resource root and temporary base; the managed plugin folder and the cache folder are made
  // under the temporary base.
  StartkitDirs dirs;
  // Shared with the context: tests preset its detections, npm output lines and errors before
  // run(), then read back the installs, detections, registries and PATH folders it recorded.
  std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
  // Read by context() on each call, so a test that edits or replaces it must do so before starting
  // a run.
  std::string manifest_text = korvane_testing::test_manifest_head() + kItems;
  // First on the scripts' PATH and left empty until node_answers writes a node, so by default
  // detect-node.sh answers "missing".
  fs::path node_bin;
  // One run state per fixture, reused by every run(); it holds the cancel token and decides
  // whether a new start is accepted.
  sk::StartkitRunState state;

  RunFixture() {
    // Copied to the same relative path the manifest names, so the run executes the real script
    // from the temporary root.
    fs::create_directories(dirs.root / "scripts/linux");
    fs::copy_file(kDetectNode, dirs.root / "scripts/linux/detect-node.sh");
    node_bin = dirs.root / "nodebin";
    fs::create_directories(node_bin);
    // A tool that counts as present once its marker exists; its install
    // script makes the marker.
    const fs::path marker = dirs.root / "tool-installed";
    // Without the marker the detect script reports missing with an "install" action, which leads
    // the run to call install-tool.sh.
    dirs.script("detect-tool.sh", "if [ -f '" + marker.string() +
                                      "' ]; then echo '{\"status\":\"ok\"}'; else echo '{\"status\":\"missing\",\"actions\":[\"install\"]}'; fi");
    // Only the closing JSON line becomes the item's result: ScriptInstalledItem expects its "done"
    // message and version "1.0", and no event for the plain "installing" line.
    dirs.script("install-tool.sh", "echo installing\ntouch '" + marker.string() +
                                       "'\necho '{\"status\":\"ok\",\"version\":\"1.0\",\"message\":\"done\"}'");
    // Always missing, so tools.slow always goes on to its install script.
    dirs.script("detect-missing.sh", "echo '{\"status\":\"missing\"}'");
    // Leaves a marker when it runs, so cancel tests can prove the item after the stopped one was
    // never reached.
    dirs.script("detect-after.sh", "touch '" + (dirs.root / "after-ran").string() + "'\necho '{\"status\":\"ok\"}'");
    // Records a background child's pid and its own; exec keeps the recorded self pid as the
    // sleeping process, so the cancel tests can check that both ended.
    dirs.script("install-slow.sh", "sleep 30 &\necho $! > '" + (dirs.root / "child.pid").string() + "'\necho $$ > '" +
                                       (dirs.root / "self.pid").string() + "'\nexec sleep 30");
    // The same shape as install-slow.sh but for a detect step, sleeping far past any time the test
    // waits.
    dirs.script("detect-hang.sh", "sleep 600 &\necho $! > '" + (dirs.root / "child.pid").string() + "'\necho $$ > '" +
                                      (dirs.root / "self.pid").string() + "'\nexec sleep 600");
    // Only the fake node folder and the script tools folder, so a node installed on the machine
    // never answers for the Node.js item.
    services->env = {{"PATH", node_bin.string() + ":" + korvane_testing::script_tools_dir(dirs.root.path()).string()}};
  }

  // Writes a node that prints "v" plus the version, the form detect-node.sh reads;
  // node_answers("22.3.1") yields the kNodeOk event.
  void node_answers(const std::string& version) {
    korvane_testing::write_script(node_bin, "node", "echo v" + version);
  }

  // Built fresh from the current manifest text, so manifest edits made before a run take effect.
  sk::StartkitContext context() const { return dirs.context(manifest_text, services); }

  // Starts a run and waits for its end; returns its events.
  std::vector<Event> run(const std::string& choices_json, nlohmann::json settings = nlohmann::json::object()) {
    // Each run gets its own sink, so the returned events hold only this run's events.
    auto sink = std::make_shared<RecordingSink>();
    // EXPECT rather than ASSERT: gtest's fatal assertions need a function returning void.
    auto choices = sk::parse_choices(choices_json);
    EXPECT_TRUE(choices);
    EXPECT_TRUE(sk::start_startkit_install(state, sink, std::move(settings), *choices, context()));
    // Returns once the state accepts a new start, which happens only after the completion was
    // sent, so the recorded events are final here.
    EXPECT_TRUE(wait_until_start_accepted(state));
    const auto events = sink->events();
    // Setting KORVANE_SHOW_EVENTS prints every event name and JSON to stderr, handy when writing
    // an expected string.
    if (std::getenv("KORVANE_SHOW_EVENTS") != nullptr) {
      for (const auto& e : events) std::cerr << e.name << " " << e.json << "\n";
    }
    return events;
  }

  // Replaces {BIN} with the fake node folder and {TMP} with the temporary base.
  std::string fill(std::string text) const {
    // {BIN} and {TMP} are the only keys; every occurrence of each is replaced.
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{BIN}", node_bin.string()},
                                     {"{TMP}", dirs.temp.path().string()}}) {
      // The search resumes after the inserted value, so a value that itself contains the key is
      // not replaced again; "{BIN}/node" becomes node_bin followed by "/node".
      for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
        text.replace(at, key.size(), value);
      }
    }
    return text;
  }
};

// A "startkit-progress" event carrying one item's JSON as a string, compared byte for byte with
// what the sink recorded.
Event progress(std::string json) { return {"startkit-progress", std::move(json)}; }
// complete("error") yields {"status":"error"} under "startkit-complete", the last event of every
// run that sends one.
Event complete(const std::string& status) { return {"startkit-complete", R"({"status":")" + status + "\"}"}; }

// The Node.js item's progress event when the fake node answers 22.3.1; fill() replaces {BIN} with
// the node folder to give the path the script reports.
const std::string kNodeOk =
    R"({"id":"essentials.node","label":"Node.js","status":"ok","message":"Node.js 22.3.1","report":)"
    R"({"id":"essentials.node","label":"Node.js","group":"computer","category":"essentials","status":"ok",)"
    R"("severity":"blocker","version":"22.3.1","path":"{BIN}/node","message":"Node.js 22.3.1","actions":[],)"
    R"("secret":false,"settingsKey":null}})";

// The agent item's closing event; report_tail replaces the null version and path and must itself
// end with a comma.
std::string codex(const std::string& status, const std::string& message, const std::string& report_tail = "") {
  return R"({"id":"agents.codex.cli","label":"Codex CLI","status":")" + status + R"(","message":")" + message +
         R"(","report":{"id":"agents.codex.cli","label":"Codex CLI","group":"agents","category":"agents","status":")" +
         status + R"(","severity":"blocker",)" +
         (report_tail.empty() ? R"("version":null,"path":null,)" : report_tail) + R"("message":")" + message +
         R"(","actions":[],"secret":false,"settingsKey":null}})";
}

// An install-in-progress event: status "running" with a null report, sent once when the install
// starts and once per output line.
std::string running(const std::string& id, const std::string& label, const std::string& message) {
  return R"({"id":")" + id + R"(","label":")" + label + R"(","status":"running","message":")" + message +
         R"(","report":null})";
}

// Choices naming no agents plan no items: only the completion is sent and no agent detection is
// called.
TEST(InstallRun, EmptyPlanOnlyCompletes) {
  RunFixture f;
  EXPECT_EQ(f.run("{}"), (std::vector<Event>{complete("complete")}));
  EXPECT_TRUE(f.services->detections().empty());
}

// The Node.js item ends blocked with a manual action and download link, each agent depending on it
// is skipped with its report, and the run ends "error".
TEST(InstallRun, NodeMissingSkipsTheAgents) {
  RunFixture f;  // no node on PATH
  const std::string skipped_tail =
      R"("status":"skipped","message":"前面有东西没装好，这项先跳过","report":)";
  EXPECT_EQ(
      f.run(R"({"agents":["codex","claude"]})"),
      (std::vector<Event>{
          progress(R"({"id":"essentials.node","label":"Node.js","status":"blocked","message":"请安装 Node.js 22.0.0 或更新版本。Node.js 安装包会自带 npm。装好后重新检查。","report":)"
                   R"({"id":"essentials.node","label":"Node.js","group":"computer","category":"essentials","status":"blocked",)"
                   R"("severity":"blocker","version":null,"path":null,"message":"请安装 Node.js 22.0.0 或更新版本。Node.js 安装包会自带 npm。装好后重新检查。",)"
                   R"("actions":["manual"],"manualUrl":"https://nodejs.org/en/download","secret":false,"settingsKey":null}})"),
          progress(R"({"id":"agents.codex.cli","label":"Codex CLI",)" + skipped_tail +
                   R"({"id":"agents.codex.cli","label":"Codex CLI","group":"agents","category":"agents","status":"skipped",)"
                   R"("severity":"blocker","version":null,"path":null,"message":"前面有东西没装好，这项先跳过","actions":[],"secret":false,"settingsKey":null}})"),
          progress(R"({"id":"agents.claude.cli","label":"Claude Code",)" + skipped_tail +
                   R"({"id":"agents.claude.cli","label":"Claude Code","group":"agents","category":"agents","status":"skipped",)"
                   R"("severity":"blocker","version":null,"path":null,"message":"前面有东西没装好，这项先跳过","actions":[],"secret":false,"settingsKey":null}})"),
          complete("error"),
      }));
  // Skipped items are never detected.
  EXPECT_TRUE(f.services->detections().empty());
}

// A copy found before the run ends the item "ok" with its version and path, and npm is never
// called.
TEST(InstallRun, AgentAlreadyThere) {
  RunFixture f;
  f.node_answers("22.3.1");
  f.services->detected["codex"] = agent_candidate("/opt/codex/bin/codex", "0.5.0", "npm_global", "npm 全局");
  EXPECT_EQ(f.run(R"({"agents":["codex"]})"),
            (std::vector<Event>{progress(f.fill(kNodeOk)),
                                progress(codex("ok", "已找到 npm 全局", R"("version":"0.5.0","path":"/opt/codex/bin/codex",)")),
                                complete("complete")}));
  EXPECT_TRUE(f.services->installs().empty());
}

// Each npm line reaches the page as a running event; "token=abc123" becomes "token=***" because
// "token" is in the manifest's log_redact_keys.
TEST(InstallRun, AgentInstalledByNpm) {
  RunFixture f;
  f.node_answers("22.3.1");
  f.services->detected_after_install["codex"] =
      agent_candidate("/usr/local/bin/codex", "0.6.0", "npm_global", "npm 全局");
  f.services->npm_lines = {"stdout: added 1 package", "stderr: npm notice token=abc123",
                           "Added /usr/local/bin to user PATH"};
  EXPECT_EQ(f.run(R"({"agents":["codex"]})"),
            (std::vector<Event>{progress(f.fill(kNodeOk)),
                                progress(running("agents.codex.cli", "Codex CLI", "正在安装 Codex CLI")),
                                progress(running("agents.codex.cli", "Codex CLI", "stdout: added 1 package")),
                                progress(running("agents.codex.cli", "Codex CLI", "stderr: npm notice token=***")),
                                progress(running("agents.codex.cli", "Codex CLI", "Added /usr/local/bin to user PATH")),
                                progress(codex("ok", "已找到 npm 全局", R"("version":"0.6.0","path":"/usr/local/bin/codex",)")),
                                complete("complete")}));
  EXPECT_EQ(f.services->installs(), std::vector<std::string>{"global @openai/codex"});
  // Two detections: the scan before the install and the check after it.
  EXPECT_EQ(f.services->detections(), (std::vector<std::string>{"codex system", "codex system"}));
}

// A copy of the agent's tool in npm's global bin folder, found before the
// run or after its install, has that folder put on the user's login-shell
// PATH before the item ends "ok"; a copy anywhere else, or the managed
// toolchain's, does not. A failure to put it there is the item's error, so
// the run never shows a tool as installed that no login shell finds.
TEST(InstallRun, ACopyInNpmsGlobalFolderIsPutOnTheLoginShellsPath) {
  using korvane_testing::agent_candidate;
  // Each case sets what detection finds before and after the install, an optional PATH error, and
  // the folders, closing event and run status expected.
  struct Case {
    const char* name;
    std::string choices;
    std::optional<common::agent_detection::AgentCandidate> before, after;
    std::optional<std::string> path_error;
    std::vector<std::string> folders;  // put on PATH
    std::string closing;                // the item's closing event
    std::string run_status;
  };
  // A copy in the npm global folder; its parent /opt/npm/bin is the folder expected on PATH.
  const auto npm_global = agent_candidate("/opt/npm/bin/codex", "0.5.0", "npm_global", "npm 全局");
  const std::string found = codex("ok", "已找到 npm 全局", R"("version":"0.5.0","path":"/opt/npm/bin/codex",)");
  const std::vector<Case> cases = {
      {"found in npm's global folder", R"({"agents":["codex"]})", npm_global, std::nullopt, std::nullopt,
       {"/opt/npm/bin"}, found, "complete"},
      {"installed there by the run", R"({"agents":["codex"]})", std::nullopt, npm_global, std::nullopt,
       {"/opt/npm/bin"}, found, "complete"},
      {"found elsewhere", R"({"agents":["codex"]})",
       agent_candidate("/home/u/.local/bin/codex", "0.5.0", "native", "官方安装"), std::nullopt, std::nullopt, {},
       codex("ok", "已找到 官方安装", R"("version":"0.5.0","path":"/home/u/.local/bin/codex",)"), "complete"},
      {"the managed toolchain's copy", R"({"agents":["codex"],"toolchainMode":"managed"})",
       agent_candidate("/k/managed/bin/codex", "0.5.0", "npm_managed", "Korvane npm"), std::nullopt, std::nullopt, {},
       codex("ok", "已找到 Korvane npm", R"("version":"0.5.0","path":"/k/managed/bin/codex",)"), "complete"},
      {"the profile cannot be written", R"({"agents":["codex"]})", npm_global, std::nullopt,
       std::string("opening shell profile: Permission denied"), {"/opt/npm/bin"},
       codex("error", "adding /opt/npm/bin to user PATH: opening shell profile: Permission denied"), "error"},
  };
  // SCOPED_TRACE labels failures with the case name, and each case gets a fresh fixture, so PATH
  // folders and installs never carry over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunFixture f;
    f.node_answers("22.3.1");
    if (c.before) f.services->detected["codex"] = *c.before;
    if (c.after) f.services->detected_after_install["codex"] = *c.after;
    if (c.path_error) f.services->path_error = common::Error(*c.path_error);
    const auto events = f.run(c.choices);
    // At least node ok, the agent's closing event and the completion; the last two are compared by
    // position from the end.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[events.size() - 2], progress(c.closing));
    EXPECT_EQ(events.back(), complete(c.run_status));
    EXPECT_EQ(f.services->path_folders(), c.folders);
    // A copy found before the run means no install; otherwise exactly one npm install was made.
    EXPECT_EQ(f.services->installs().size(), c.before ? 0u : 1u);
  }
}

// An agent tool is installed as one whatever its `kind` says, as the scan
// examines it.
TEST(InstallRun, AgentToolWhateverItsKind) {
  // Two kinds that would otherwise lead to other handling; the agent item must still be installed
  // as an agent tool.
  for (const char* kind : {"managed_npm_package", "config"}) {
    RunFixture f;
    f.node_answers("22.3.1");
    const std::string id_line = "id = \"agents.codex.cli\"\n";
    // Injects kind, npm_package and plugin_dependency directly after the agent's id line; the
    // recorded install is still the agent's own global package, not "other-package".
    f.manifest_text.replace(f.manifest_text.find(id_line), id_line.size(),
                            id_line + "kind = \"" + kind + "\"\nnpm_package = \"other-package\"\nplugin_dependency = \"x\"\n");
    f.services->detected_after_install["codex"] =
      agent_candidate("/usr/local/bin/codex", "0.6.0", "npm_global", "npm 全局");
    const auto events = f.run(R"({"agents":["codex"]})");
    // Node ok, running, the agent ok, and the completion; no npm lines are set, so no further
    // running events come.
    ASSERT_EQ(events.size(), 4u) << kind;
    EXPECT_EQ(events[1], progress(running("agents.codex.cli", "Codex CLI", "正在安装 Codex CLI"))) << kind;
    EXPECT_EQ(events[2], progress(codex("ok", "已找到 npm 全局", R"("version":"0.6.0","path":"/usr/local/bin/codex",)")))
        << kind;
    EXPECT_EQ(events[3], complete("complete")) << kind;
    EXPECT_EQ(f.services->installs(), std::vector<std::string>{"global @openai/codex"}) << kind;
  }
}

// An agent tool's npm install is asked for the registry of the chosen
// download source, or of "global" when the choices name none of the
// manifest's; a managed npm package keeps the program's own rule.
TEST(InstallRun, AgentInstallsAskForTheChosenSourcesRegistry) {
  // Registry per choices: "global" and "cn" use their own, no source records the cn registry, an
  // unknown source records the global one, managed mode keeps the chosen source, and the managed
  // lint package records an empty registry.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {R"({"agents":["codex"],"source":"global"})", {"https://registry.global.example"}},
      {R"({"agents":["codex"],"source":"cn"})", {"https://registry.cn.example"}},
      {R"({"agents":["codex"]})", {"https://registry.cn.example"}},
      {R"({"agents":["codex"],"source":"nowhere"})", {"https://registry.global.example"}},
      {R"({"agents":["codex"],"source":"global","toolchainMode":"managed"})", {"https://registry.global.example"}},
      {R"({"agents":["lint"],"source":"global"})", {""}},
  };
  for (const auto& [choices, registries] : cases) {
    RunFixture f;
    f.node_answers("22.3.1");
    // The events are not checked; only the registry each install asked for.
    f.run(choices);
    EXPECT_EQ(f.services->registries(), registries) << choices;
  }
}

// npm succeeds but the second detection still finds nothing: the item ends "error" with a message
// naming the install route, and the run ends "error".
TEST(InstallRun, AgentStillMissingAfterInstall) {
  RunFixture f;
  f.node_answers("22.3.1");
  EXPECT_EQ(f.run(R"({"agents":["codex"]})"),
            (std::vector<Event>{progress(f.fill(kNodeOk)),
                                progress(running("agents.codex.cli", "Codex CLI", "正在安装 Codex CLI")),
                                progress(codex("error", "Codex CLI 安装结束了，但现在还没检测到: 将通过 npm安装 Codex CLI")),
                                complete("error")}));
}

// The npm failure's text is kept and prefixed with the command that ran.
TEST(InstallRun, NpmFailure) {
  RunFixture f;
  f.node_answers("22.3.1");
  f.services->npm_error = common::Error("npm install -g @openai/codex@latest failed: 404 Not Found");
  EXPECT_EQ(f.run(R"({"agents":["codex"]})"),
            (std::vector<Event>{progress(f.fill(kNodeOk)),
                                progress(running("agents.codex.cli", "Codex CLI", "正在安装 Codex CLI")),
                                progress(codex("error", "running npm install -g @openai/codex@latest: "
                                                        "npm install -g @openai/codex@latest failed: 404 Not Found")),
                                complete("error")}));
  // After a failed install only the scan's detection was recorded.
  EXPECT_EQ(f.services->detections().size(), 1u) << "no second check after a failed install";
}

// Managed mode installs into a directory of the run's own under the temporary base instead of
// globally.
TEST(InstallRun, ManagedToolchainInstallsIntoThePrivateDirectory) {
  RunFixture f;
  f.node_answers("22.3.1");
  f.services->detected_after_install["claude"] = agent_candidate("{TMP}/x/claude", std::nullopt, "npm_managed", "Korvane");
  const auto events = f.run(R"({"agents":["claude"],"toolchainMode":"managed"})");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1], progress(running("agents.claude.cli", "Claude Code", "正在安装 Claude Code")));
  // Made by the run under the temporary base; the install is recorded as "dir", the package and
  // this folder.
  const fs::path dir = f.dirs.temp / "korvane-startkit/managed/plugins";
  EXPECT_EQ(f.services->installs(), std::vector<std::string>{"dir @anthropic-ai/claude-code " + dir.string()});
  struct stat st {};
  // lstat rather than stat, so a symlink at this path would not pass as the folder; only the owner
  // may use it (0700).
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(events[3], complete("complete"));
}

// A key of only spaces counts as unset: the item needs configuration and the run ends
// "needs_input"; a real value ends it "ok" and "complete".
TEST(InstallRun, ConfigurationItemNeedsInput) {
  RunFixture f;
  EXPECT_EQ(f.run(R"({"agents":["config"]})", {{"providers", {{"main", {{"key", "  "}}}}}}),
            (std::vector<Event>{
                progress(R"({"id":"config.api","label":"API key","status":"needs_config","message":"Needs configuration","report":)"
                         R"({"id":"config.api","label":"API key","group":"","category":"config","status":"needs_config","severity":null,)"
                         R"("version":null,"path":null,"message":"Needs configuration","actions":["configure"],"secret":true,)"
                         R"("settingsKey":"providers.main.key"}})"),
                complete("needs_input")}));
  const auto configured = f.run(R"({"agents":["config"]})", {{"providers", {{"main", {{"key", "sk-1"}}}}}});
  ASSERT_EQ(configured.size(), 2u);
  EXPECT_NE(configured[0].json.find(R"("status":"ok","message":"Configured")"), std::string::npos);
  EXPECT_EQ(configured[1], complete("complete"));
}

// An unreadable manifest produces one run-wide "startkit" error event with a null report, then the
// completion.
TEST(InstallRun, BrokenManifestFailsTheWholeRun) {
  RunFixture f;
  f.manifest_text = "[startkit\nid = ";
  EXPECT_EQ(f.run(R"({"agents":["codex"]})"),
            (std::vector<Event>{progress(R"({"id":"startkit","label":"Startkit","status":"error","message":"parsing startkit/settings.toml","report":null})"),
                                complete("error")}));
  // The failed run still released the state, so a new start would be accepted.
  EXPECT_TRUE(start_would_be_accepted(f.state));
}

// The failure is the program's own text and reaches the page as it is, even
// where it names a masked key.
TEST(InstallRun, PlanningFailureFailsTheWholeRun) {
  // include_if "always" puts the new item into every plan, so even empty choices reach the
  // dependency check.
  RunFixture f;
  f.manifest_text += R"(
[[items]]
id = "tools.token"
label = "Token helper"
include_if = ["always"]
depends_on = ["essentials.secret"]
)";
  // The planning error is the run's only progress event.
  EXPECT_EQ(f.run("{}"),
            (std::vector<Event>{progress(R"({"id":"startkit","label":"Startkit","status":"error","message":"startkit item 'tools.token' depends on missing 'essentials.secret'","report":null})"),
                                complete("error")}));
}

// The "k-1" value after api_key is masked to "***" in the quoted line, and the item reports the
// package's program under node_modules/.bin in its plugin folder.
TEST(InstallRun, ManagedNpmPackage) {
  RunFixture f;
  f.services->npm_lines = {"stdout: added fake-lint", "stderr: api_key: \"k-1\" leaked"};
  // The plugin folder is named by the item's plugin_dependency ("lint") under the managed plugins
  // folder.
  const fs::path dir = f.dirs.temp / "korvane-startkit/managed/plugins/lint";
  const std::string bin = (dir / "node_modules/.bin/fake-lint").string();  // where the program lands
  EXPECT_EQ(f.run(R"({"agents":["lint"]})"),
            (std::vector<Event>{
                progress(running("tools.lint", "Linter", "正在安装 Linter")),
                progress(running("tools.lint", "Linter", "stdout: added fake-lint")),
                progress(running("tools.lint", "Linter", "stderr: api_key: \\\"***\\\" leaked")),
                progress(R"({"id":"tools.lint","label":"Linter","status":"ok","message":"Linter 已准备好","report":)"
                         R"({"id":"tools.lint","label":"Linter","group":"computer","category":"","status":"ok","severity":null,)"
                         R"("version":null,"path":")" + bin + R"(","message":"Linter 已准备好","actions":[],"secret":false,"settingsKey":null}})"),
                complete("complete")}));
  EXPECT_EQ(f.services->installs(), std::vector<std::string>{"dir fake-lint@1.0.0 " + dir.string()});
  // Installed now: a second run has nothing to do.
  const auto again = f.run(R"({"agents":["lint"]})");
  // The second run only reports "ok" and completes, and the install count stays at one.
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(f.services->installs().size(), 1u);
}

// The npm failure ends the item with a null report and the run with "error".
TEST(InstallRun, ManagedNpmPackageFailure) {
  RunFixture f;
  f.services->npm_error = common::Error("npm install fake-lint@1.0.0 failed: E404");
  EXPECT_EQ(f.run(R"({"agents":["lint"]})"),
            (std::vector<Event>{progress(running("tools.lint", "Linter", "正在安装 Linter")),
                                progress(R"({"id":"tools.lint","label":"Linter","status":"error","message":"running npm install fake-lint@1.0.0: npm install fake-lint@1.0.0 failed: E404","report":null})"),
                                complete("error")}));
}

// The first run installs via the script; afterwards the marker exists, so the second run's
// detection is "ok" with a null message and nothing is installed.
TEST(InstallRun, ScriptInstalledItem) {
  RunFixture f;
  EXPECT_EQ(f.run(R"({"agents":["script"]})"),
            (std::vector<Event>{
                progress(running("tools.script", "Script tool", "正在安装 Script tool")),
                progress(R"({"id":"tools.script","label":"Script tool","status":"ok","message":"done","report":)"
                         R"({"id":"tools.script","label":"Script tool","group":"computer","category":"","status":"ok","severity":null,)"
                         R"("version":"1.0","path":null,"message":"done","actions":[],"secret":false,"settingsKey":null}})"),
                complete("complete")}));
  // Present now: one event, no install.
  EXPECT_EQ(f.run(R"({"agents":["script"]})"),
            (std::vector<Event>{
                progress(R"({"id":"tools.script","label":"Script tool","status":"ok","message":null,"report":)"
                         R"({"id":"tools.script","label":"Script tool","group":"computer","category":"","status":"ok","severity":null,)"
                         R"("version":null,"path":null,"message":null,"actions":[],"secret":false,"settingsKey":null}})"),
                complete("complete")}));
}

// An exception thrown by the agent detector becomes one run-wide error event and exactly one
// "error" completion.
TEST(InstallRun, AThrowingStepStillEndsTheRunOnce) {
  RunFixture f;
  f.node_answers("22.3.1");
  f.services->throw_in_detection = true;
  EXPECT_EQ(f.run(R"({"agents":["codex"]})"),
            (std::vector<Event>{progress(f.fill(kNodeOk)),
                                progress(R"({"id":"startkit","label":"Startkit","status":"error","message":"install run failed: detector exploded","report":null})"),
                                complete("error")}));
  // The throw did not leave the state holding a run.
  EXPECT_TRUE(start_would_be_accepted(f.state));
  // And the next run is accepted.
  f.services->throw_in_detection = false;
  // With a copy found at once, the next run needs no install and completes.
  f.services->detected["codex"] = agent_candidate("/c", std::nullopt, "path", "x");
  EXPECT_EQ(f.run(R"({"agents":["codex"]})").back(), complete("complete"));
}

// A sink that starts the next run the moment a run's completion reaches it,
// as a page that restarts on "startkit-complete" does, `rounds` times. A
// refused start ends the chain.
class RestartingSink : public korvane_desktop::startkit::EventSink {
 public:
  // Holds the state and context so it can start runs itself from inside emit.
  RestartingSink(sk::StartkitRunState& state, sk::StartkitContext context, int rounds)
      : state_(state), context_(std::move(context)), rounds_(rounds) {}

  // Called on the run's thread; all other events are ignored.
  void emit(std::string_view event, const nlohmann::ordered_json&) override {
    if (event != "startkit-complete") return;
    {
      std::lock_guard lock(mutex_);
      // Counts every completion; with rounds_ = 200, completions 1 to 200 each start another run
      // and the 201st stops the chain.
      if (++completed_ > rounds_ || refused_) return;
    }
    // Not under the lock: the next run may end before start() returns.
    if (!start()) {
      // A refused start is recorded once and stops any further starts.
      std::lock_guard lock(mutex_);
      refused_ = true;
    }
  }

  // Passes itself as the new run's sink through self_, which must be set before the first start.
  bool start() {
    return static_cast<bool>(
        sk::start_startkit_install(state_, self_.lock(), nlohmann::json::object(), {}, context_));
  }

  // The chain has ended: every run completed, or a start was refused.
  bool ended() {
    // Read by the test thread while the run thread writes these fields, hence the lock.
    std::lock_guard lock(mutex_);
    return refused_ || completed_ > rounds_;
  }
  bool refused() {
    std::lock_guard lock(mutex_);
    return refused_;
  }
  int completed() {
    std::lock_guard lock(mutex_);
    return completed_;
  }

  // Weak, so the sink does not keep itself alive through its own pointer; the test sets it right
  // after creating the sink.
  std::weak_ptr<RestartingSink> self_;

 private:
  sk::StartkitRunState& state_;
  sk::StartkitContext context_;
  std::mutex mutex_;
  // How many restarts the chain makes before it ends.
  const int rounds_;
  // Completions seen so far; compared with rounds_ to end the chain.
  int completed_ = 0;
  // Set once a start is refused; no start is made after that.
  bool refused_ = false;
};

// Each restart happens inside the completion's own emit, the earliest point at which a page could
// start again.
TEST(InstallRun, AStartRightAfterTheCompletionIsAccepted) {
  RunFixture f;
  constexpr int kRounds = 200;
  auto sink = std::make_shared<RestartingSink>(f.state, f.context(), kRounds);
  sink->self_ = sink;
  ASSERT_TRUE(sink->start());
  // Polls up to 3000 × 10 ms, 30 s, for the chain to end.
  for (int i = 0; i < 3000 && !sink->ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(sink->ended());
  ASSERT_TRUE(wait_until_start_accepted(f.state));
  EXPECT_FALSE(sink->refused()) << "after " << sink->completed() << " runs";
  // The first run plus 200 restarts gives 201 completions.
  EXPECT_EQ(sink->completed(), kRounds + 1);
}

// A sink that takes 2 ms to hand "startkit-complete" on, as a busy page
// queue can, and counts the completions it has handed on.
class SlowCompletionSink : public korvane_desktop::startkit::EventSink {
 public:
  // Only completions are delayed; the 2 ms sleep comes before the count, so a start accepted
  // during that window shows up as sent() below the number of runs ended.
  void emit(std::string_view event, const nlohmann::ordered_json&) override {
    if (event != "startkit-complete") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    {
      std::lock_guard lock(mutex_);
      ++sent_;
    }
    // Notified after the lock is released so the woken waiter can take it at once.
    changed_.notify_all();
  }

  int sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // Waits up to 30 s for at least count completions; false means they never arrived.
  bool wait_sent(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return sent_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int sent_ = 0;
};

// Start and cancel, over and over: a start tried again and again while the
// earlier run is ending is accepted only once that run's completion has been
// sent, and a start made the moment it has been sent is accepted.
TEST(InstallRun, AStartIsAcceptedOnlyOnceTheEarlierCompletionIsSent) {
  // The config item has no scripts, so each run is short and many cycles fit.
  RunFixture f;
  auto sink = std::make_shared<SlowCompletionSink>();
  // Parsed once and reused by every start.
  const auto choices = *sk::parse_choices(R"({"agents":["config"]})");
  const sk::StartkitContext context = f.context();
  const auto start = [&] {
    return static_cast<bool>(sk::start_startkit_install(f.state, sink, nlohmann::json::object(), choices, context));
  };
  constexpr int kCycles = 200;
  int early = 0;  // starts accepted before the earlier run's completion was sent
  // Odd cycles wait until completion number accepted has been sent and require the first start to
  // succeed; even cycles retry start until one is accepted.
  for (int accepted = 0; accepted < kCycles; ++accepted) {
    if (accepted % 2 == 1) {
      ASSERT_TRUE(sink->wait_sent(accepted));
      ASSERT_TRUE(start()) << "a start right after completion " << accepted << " was refused";
    } else {
      while (!start()) std::this_thread::yield();
    }
    // At this point accepted earlier runs have been started and each must already have had its
    // completion sent; fewer means this start came too early.
    if (sink->sent() < accepted) ++early;
    // Cancelled at once, so every run ends while starts are being tried.
    sk::cancel_startkit_install(f.state);
  }
  ASSERT_TRUE(wait_until_start_accepted(f.state));
  EXPECT_EQ(early, 0) << "of " << kCycles << " starts";
  // Every one of the 200 runs sent exactly one completion.
  EXPECT_EQ(sink->sent(), kCycles);
}

// Each emit to this sink fails, yet the run goes on to install the tool.
TEST(InstallRun, FailingSinkDoesNotStopTheRun) {
  RunFixture f;
  auto sink = std::make_shared<korvane_testing::FailingSink>();
  ASSERT_TRUE(sk::start_startkit_install(f.state, sink, nlohmann::json::object(),
                                         *sk::parse_choices(R"({"agents":["script"]})"), f.context()));
  ASSERT_TRUE(wait_until_start_accepted(f.state));
  // Three events tried: running, ok and complete.
  EXPECT_EQ(sink->attempts, 3);  // running, ok, complete
  EXPECT_TRUE(fs::exists(f.dirs.root / "tool-installed"));
}

// ---------------------------------------------------------------- cancellation

using korvane_testing::process_gone_within;
using korvane_testing::wait_for_pid_file;

// A cancel during install-slow.sh must end the script and its child well before their 30 s.
TEST(InstallRunCancel, DuringAnInstallScript) {
  RunFixture f;
  auto sink = std::make_shared<RecordingSink>();
  ASSERT_TRUE(sk::start_startkit_install(f.state, sink, nlohmann::json::object(),
                                         *sk::parse_choices(R"({"agents":["slow"]})"), f.context()));
  // Waits until the script has started and written both pids, so the cancel lands while it runs.
  const int self = wait_for_pid_file(f.dirs.root / "self.pid");
  const int child = wait_for_pid_file(f.dirs.root / "child.pid");
  ASSERT_GT(self, 0);
  ASSERT_GT(child, 0);
  const auto cancelled_at = std::chrono::steady_clock::now();
  sk::cancel_startkit_install(f.state);
  ASSERT_TRUE(wait_until_start_accepted(f.state));
  // Within about a second (the poll is 200 ms); far below the script's 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(5));
  EXPECT_EQ(sink->events(),
            (std::vector<Event>{
                progress(running("tools.slow", "Slow tool", "正在安装 Slow tool")),
                // The item the cancel stopped is reported so: its scan's report, skipped, "Cancelled".
                progress(R"({"id":"tools.slow","label":"Slow tool","status":"skipped","message":"Cancelled","report":)"
                         R"({"id":"tools.slow","label":"Slow tool","group":"","category":"","status":"skipped","severity":null,)"
                         R"("version":null,"path":null,"message":"Cancelled","actions":[],"secret":false,"settingsKey":null}})"),
                complete("cancelled")}));
  // Both the script and its background child are gone, so the cancel ended the whole group.
  EXPECT_TRUE(process_gone_within(self));
  EXPECT_TRUE(process_gone_within(child));
  // The run stopped at the cancelled item; tools.after never ran.
  EXPECT_FALSE(fs::exists(f.dirs.root / "after-ran")) << "the item after the cancel never ran";
}

// A detect script that never ends holds the run only until its cancel: the
// cancel ends the script's whole group, and a new start is accepted long
// before the script's time limit. The Node.js script's version probe ends
// with it at once, as does what the probe started, also when the probe wrote
// into every pipe it could reach first, and nothing is left in the cache
// folder.
TEST(InstallRunCancel, DuringADetectScript) {
  // One detect step that hangs per case, with the item and the skipped event the cancel must
  // produce.
  struct CancelCase {
    const char* name;
    const char* choices;
    const char* skipped;  // the progress event of the item the cancel stopped
    std::string node_first;  // what the hanging node does first
  };
  // A plain hanging detect script, a hanging node under the real Node.js script, and one that
  // first writes into every pipe it reaches; only the last sets node_first.
  const CancelCase cases[] = {
      {"a script that hangs", R"({"agents":["hang"]})",
       R"({"id":"tools.hang","label":"Hanging check","status":"skipped","message":"Cancelled","report":)"
       R"({"id":"tools.hang","label":"Hanging check","group":"","category":"","status":"skipped","severity":null,)"
       R"("version":null,"path":null,"message":"Cancelled","actions":[],"secret":false,"settingsKey":null}})"},
      {"the Node.js probe of a node that hangs", R"({"agents":["codex"]})",
       R"({"id":"essentials.node","label":"Node.js","status":"skipped","message":"Cancelled","report":)"
       R"({"id":"essentials.node","label":"Node.js","group":"computer","category":"essentials","status":"skipped",)"
       R"("severity":"blocker","version":null,"path":null,"message":"Cancelled","actions":[],"secret":false,)"
       R"("settingsKey":null}})"},
      {"the Node.js probe of a node that writes into every pipe it reaches, then hangs", R"({"agents":["codex"]})",
       R"({"id":"essentials.node","label":"Node.js","status":"skipped","message":"Cancelled","report":)"
       R"({"id":"essentials.node","label":"Node.js","group":"computer","category":"essentials","status":"skipped",)"
       R"("severity":"blocker","version":null,"path":null,"message":"Cancelled","actions":[],"secret":false,)"
       R"("settingsKey":null}})",
       korvane_testing::kNodeWritesIntoEveryPipe},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunFixture f;
    // A 1200 s script limit, so only the cancel, not the limit, can end the hang within the test.
    f.manifest_text = korvane_testing::test_manifest_head(1200) + kItems;
    // Any first step, then a background child and its own pid recorded, then an exec into a long
    // sleep so self.pid is the process that hangs.
    korvane_testing::write_script(f.node_bin, "node",
                                  c.node_first + "sleep 600 &\necho $! > '" + (f.dirs.root / "child.pid").string() +
                                      "'\necho $$ > '" + (f.dirs.root / "self.pid").string() + "'\nexec sleep 600");
    auto sink = std::make_shared<RecordingSink>();
    ASSERT_TRUE(sk::start_startkit_install(f.state, sink, nlohmann::json::object(), *sk::parse_choices(c.choices),
                                           f.context()));
    const int self = wait_for_pid_file(f.dirs.root / "self.pid");
    const int child = wait_for_pid_file(f.dirs.root / "child.pid");
    ASSERT_GT(self, 0);
    ASSERT_GT(child, 0);
    sk::cancel_startkit_install(f.state);
    // Accepted only once the run ended, which needs the hanging script gone.
    ASSERT_TRUE(wait_until_start_accepted(f.state)) << "the run waited for its detect script";
    EXPECT_EQ(sink->events(), (std::vector<Event>{progress(c.skipped), complete("cancelled")}));
    EXPECT_TRUE(process_gone_within(self));
    EXPECT_TRUE(process_gone_within(child));
    // The cache folder the run's paths name; the Node.js probe must leave nothing there.
    const fs::path cache = *f.dirs.paths().cache();
    // eventually retries, so removals that finish shortly after the run ends still pass.
    EXPECT_TRUE(korvane_testing::eventually([&] { return korvane_testing::entries_of(cache).empty(); }))
        << "left in " << cache << ": " << testing::PrintToString(korvane_testing::entries_of(cache));
  }
}

// Two agents chosen, but the cancel comes during the first one's npm install, so lint never gets
// an event.
TEST(InstallRunCancel, DuringNpm) {
  RunFixture f;
  f.node_answers("22.3.1");
  f.services->npm_waits_for_cancel = true;
  auto sink = std::make_shared<RecordingSink>();
  ASSERT_TRUE(sk::start_startkit_install(f.state, sink, nlohmann::json::object(),
                                         *sk::parse_choices(R"({"agents":["codex","lint"]})"), f.context()));
  // Polls up to 500 × 10 ms, 5 s, until the fake npm has recorded the install it is blocked in.
  for (int i = 0; i < 500 && f.services->installs().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  sk::cancel_startkit_install(f.state);
  ASSERT_TRUE(wait_until_start_accepted(f.state));
  EXPECT_EQ(sink->events(),
            (std::vector<Event>{progress(f.fill(kNodeOk)),
                                progress(running("agents.codex.cli", "Codex CLI", "正在安装 Codex CLI")),
                                // Stopped by the cancel, not failed: skipped, "Cancelled", and still to be installed.
                                progress(R"({"id":"agents.codex.cli","label":"Codex CLI","status":"skipped","message":"Cancelled",)"
                                         R"("report":{"id":"agents.codex.cli","label":"Codex CLI","group":"agents","category":"agents",)"
                                         R"("status":"skipped","severity":"blocker","version":null,"path":null,"message":"Cancelled",)"
                                         R"("actions":["install"],"secret":false,"settingsKey":null}})"),
                                complete("cancelled")}));
}

// Calls the run itself with a token already cancelled, bypassing the start and its state.
TEST(InstallRunCancel, BeforeTheFirstItem) {
  RunFixture f;
  RecordingSink sink;
  common::runtime::CancelToken cancel;
  cancel.request();
  const auto choices = *sk::parse_choices(R"({"agents":["script"]})");
  // wait_for because the run's result type has no default constructor for block_on.
  const auto result = korvane_testing::wait_for(
      sk::run_startkit_install(sink, nlohmann::json::object(), choices, cancel, f.context()));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, sk::StartkitCompleteStatus::Cancelled);
  // The run itself emitted nothing, not even a completion, and ran no install.
  EXPECT_TRUE(sink.events().empty());
  EXPECT_FALSE(fs::exists(f.dirs.root / "tool-installed"));
}

// A start during an active run is refused with kRunAlreadyActive and must leave the first run's
// pending cancel in force.
TEST(InstallRunCancel, SecondStartIsRefusedWhileARunIsActive) {
  RunFixture f;
  auto sink = std::make_shared<RecordingSink>();
  ASSERT_TRUE(sk::start_startkit_install(f.state, sink, nlohmann::json::object(),
                                         *sk::parse_choices(R"({"agents":["slow"]})"), f.context()));
  ASSERT_GT(wait_for_pid_file(f.dirs.root / "self.pid"), 0);
  sk::cancel_startkit_install(f.state);
  // Refused, and it does not clear the pending cancel.
  auto other = std::make_shared<RecordingSink>();
  const auto second = sk::start_startkit_install(f.state, other, nlohmann::json::object(),
                                                 *sk::parse_choices(R"({"agents":["script"]})"), f.context());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), sk::kRunAlreadyActive);
  // The first run still ends as cancelled, with exactly one completion, and neither the later item
  // nor the install ran.
  ASSERT_TRUE(wait_until_start_accepted(f.state));
  EXPECT_TRUE(other->events().empty());
  const auto events = sink->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), complete("cancelled"));
  int completes = 0;
  for (const auto& e : events) completes += e.name == "startkit-complete" ? 1 : 0;
  EXPECT_EQ(completes, 1);
  EXPECT_FALSE(fs::exists(f.dirs.root / "after-ran"));
  EXPECT_FALSE(fs::exists(f.dirs.root / "tool-installed"));
}

// The idle cancel leaves the token requested, yet the next run is not cancelled by it: it installs
// the tool and completes.
TEST(InstallRunCancel, CancelWhileIdleDoesNotReachTheNextRun) {
  RunFixture f;
  sk::cancel_startkit_install(f.state);
  EXPECT_TRUE(f.state.cancel.requested());
  EXPECT_EQ(f.run(R"({"agents":["script"]})").back(), complete("complete"));
  EXPECT_TRUE(fs::exists(f.dirs.root / "tool-installed"));
}

}  // namespace
