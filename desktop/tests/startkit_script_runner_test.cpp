/*
 * Tests run_script, which runs a startkit script on an item's behalf and returns its parsed
 * answer. Runner builds a manifest, choices and an environment, then runs each script under a
 * fresh context whose work directory sits in a temporary home. The tests pin down several rules.
 * They cover how the answer line is chosen and masked, how errors are reported, and which
 * STARTKIT_ variables the script sees. They also cover how the command line differs by platform,
 * and that time limits and cancellation kill the script's whole process group. Finally, they check
 * that leftover children holding the output, or large output, do not stall the run.
 */
#include "startkit/script_runner.hpp"

#include "runtime/runtime.hpp"
#include "testing/desktop/startkit_fixture.hpp"
#include "testing/fixtures.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace sk = korvane_desktop::startkit;
using korvane_testing::wait_for;
using korvane_testing::StartkitDirs;
using korvane_testing::test_manifest_head;
using korvane_testing::test_script_env;

// timeout is passed to the test manifest head as the script time limit in seconds. When
// sources_override is given, it replaces everything from the "[sources.global]" table onward.
sk::Manifest manifest(unsigned timeout = 30, std::string_view sources_override = {}) {
  std::string text = test_manifest_head(timeout);
  // With a non-empty override, the global source is left out, which lets a test check what happens
  // when no fallback source exists.
  if (!sources_override.empty()) {
    // Keep the head up to the sources and put other ones in their place.
    text = text.substr(0, text.find("[sources.global]")) + std::string(sources_override);
  }
  auto m = sk::read_manifest(text);
  EXPECT_TRUE(m) << (m ? "" : m.error().full());
  return std::move(*m);
}

sk::StartkitItem item(const std::string& id = "essentials.tool") {
  sk::StartkitItem it;
  it.id = id;
  it.label = "Tool";
  it.group = "computer";
  it.category = "essentials";
  return it;
}

// Holds what one run needs, so a test can change the manifest, choices or environment before
// calling run.
struct Runner {
  StartkitDirs dirs;
  sk::Manifest m = manifest();
  sk::StartkitChoices choices;
  common::process::EnvMap env = test_script_env();

  // Every call makes new FakeServices that carry this Runner's env, and an empty manifest text.
  // Only the Manifest m passed in the scope decides the sources and the time limit.
  common::Result<sk::ScriptOutput> run(const sk::StartkitItem& it, const std::string& rel,
                                       std::string_view platform = "linux", common::runtime::CancelToken cancel = {},
                                       std::vector<std::string> args = {}) {
    auto services = std::make_shared<korvane_testing::FakeServices>();
    services->env = env;
    const sk::StartkitContext context = dirs.context("", services);
    const nlohmann::json settings = nlohmann::json::object();
    const sk::ItemScope scope{m, settings, choices, context, std::move(cancel)};
    return wait_for(sk::run_script(scope, it, platform, rel, std::move(args)));
  }
  common::Result<sk::ScriptOutput> run_body(std::string_view body) {
    return run(item(), dirs.script("s.sh", body));
  }
};

// A case either succeeds, giving a status and version, or fails, giving the outermost error text.
// Failure texts show that a malformed answer line is quoted with secret values masked as "***".
// When no JSON is printed, stderr is added after a colon, unless it is only blanks.
TEST(ScriptRunner, ReadsTheAnswerLine) {
  struct Case {
    const char* name;
    const char* body;
    const char* status;                       // expected ScriptOutput status, or nullptr on failure
    const char* version_or_error;             // version (success) or outermost error text
  };
  // The exit status does not matter; only the answer line decides the result. Invalid UTF-8 bytes
  // in an answer are replaced with U+FFFD, bytes EF BF BD, instead of failing.
  const Case cases[] = {
      {"answer between progress lines", "echo checking\necho '{\"status\":\"ok\",\"version\":\"22.1.0\"}'\necho bye",
       "ok", "22.1.0"},
      {"leading blanks and CRLF", "printf 'x\\r\\n  {\"status\":\"ok\",\"version\":\"1\"}\\r\\n'", "ok", "1"},
      {"final line without line feed", "printf '{\"status\":\"missing\",\"version\":\"2\"}'", "missing", "2"},
      {"exit status ignored", "echo '{\"status\":\"missing\",\"version\":\"3\"}'; exit 7", "missing", "3"},
      {"undeclared key", "echo '{\"status\":\"ok\",\"version\":\"4\",\"extra\":[1]}'", "ok", "4"},
      {"last answer wins even when broken", "echo '{\"status\":\"ok\"}'\necho '{\"status\":'", nullptr,
       "parsing script JSON: {\"status\":"},
      {"duplicate keys", "echo '{\"status\":\"ok\",\"status\":\"missing\"}'", nullptr,
       "parsing script JSON: {\"status\":\"ok\",\"status\":\"missing\"}"},
      {"null actions", "echo '{\"status\":\"ok\",\"actions\":null}'", nullptr,
       "parsing script JSON: {\"status\":\"ok\",\"actions\":null}"},
      {"redacted broken answer", "echo '{\"status\":\"ok\",\"token\":\"abc'", nullptr,
       "parsing script JSON: {\"status\":\"ok\",\"token\":\"***"},
      {"success without answer", "echo done; exit 0", nullptr, "script did not emit JSON"},
      {"blank stderr", "echo '   ' >&2; exit 1", nullptr, "script did not emit JSON"},
      {"stderr redacted, line break kept", "echo 'bad password=hunter2 given' >&2; exit 1", nullptr,
       "script did not emit JSON: bad password=*** given\n"},
      {"invalid UTF-8 replaced", "printf '{\"status\":\"ok\",\"version\":\"\\377\"}\\n'", "ok", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    Runner r;
    const auto out = r.run_body(c.body);
    if (c.status != nullptr) {
      ASSERT_TRUE(out) << c.name << ": " << out.error().full();
      EXPECT_EQ(out->status, c.status) << c.name;
      EXPECT_EQ(out->version.value_or("<none>"), c.version_or_error) << c.name;
    } else {
      ASSERT_FALSE(out) << c.name;
      EXPECT_EQ(out.error().message(), c.version_or_error) << c.name << ": " << out.error().full();
    }
  }
}

// Secrets in an answer's texts are masked; what the user acts on (path,
// actions, manual command and address) stays as the script wrote it, even
// where it names a masked key.
TEST(ScriptRunner, AnswerSecretsAreMaskedButWhatTheUserActsOnIsNot) {
  // The answer is written to a file and printed with cat, so the shell does not have to escape the
  // JSON. The free texts, version and message, are masked. The path, actions, manual command and
  // manual link are kept even where they contain "token".
  Runner r;
  korvane_testing::write_file(r.dirs.root / "answer.json",
                              R"({"status":"missing","version":"1 token=v-secret","latest_version":"2",)"
                              R"("message":"Incorrect or missing password. password=m-secret",)"
                              R"("path":"/opt/token-store/bin/tool","actions":["manual","token"],)"
                              R"("manual_command":"npm token create --read-only",)"
                              R"("manual_url":"https://docs.example.org/creating-and-viewing-access-tokens"})"
                              "\n");
  const auto out = r.run_body("cat '" + (r.dirs.root / "answer.json").string() + "'");
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_EQ(out->version, "1 token=***");
  EXPECT_EQ(out->message, "Incorrect or missing password. password=***");
  EXPECT_EQ(out->path, "/opt/token-store/bin/tool");
  EXPECT_EQ(out->actions, (std::vector<std::string>{"manual", "token"}));
  EXPECT_EQ(out->manual_command, "npm token create --read-only");
  EXPECT_EQ(out->manual_url, "https://docs.example.org/creating-and-viewing-access-tokens");
}

// Script status strings must match in lower case exactly. "pending" and "running" are states the
// scan itself uses, and a script that reports them gets Error. So do unknown or empty strings.
TEST(ScriptRunner, ReportFromScriptMapsStatusesExactly) {
  const std::pair<const char*, sk::StartkitItemStatus> cases[] = {
      {"ok", sk::StartkitItemStatus::Ok},
      {"missing", sk::StartkitItemStatus::Missing},
      {"outdated", sk::StartkitItemStatus::Outdated},
      {"broken", sk::StartkitItemStatus::Broken},
      {"needs_config", sk::StartkitItemStatus::NeedsConfig},
      {"blocked", sk::StartkitItemStatus::Blocked},
      {"skipped", sk::StartkitItemStatus::Skipped},
      {"error", sk::StartkitItemStatus::Error},
      {"pending", sk::StartkitItemStatus::Error},
      {"running", sk::StartkitItemStatus::Error},
      {"OK", sk::StartkitItemStatus::Error},
      {"", sk::StartkitItemStatus::Error},
      {"weird", sk::StartkitItemStatus::Error},
  };
  auto it = item();
  it.severity = "blocker";
  it.settings_key = "a.b";
  for (const auto& [text, status] : cases) {
    const auto report = sk::report_from_script(it, sk::ScriptOutput{text});
    EXPECT_EQ(report.status, status) << text;
  }
  // The report also takes severity and settingsKey from the item, and its JSON adds latestVersion,
  // manualCommand and manualUrl because each of them is set.
  const auto full = sk::report_from_script(
      it, sk::ScriptOutput{"outdated", "1", "2", "/p", "m", {"install"}, "cmd", "https://u"});
  EXPECT_EQ(common::record::dump(sk::to_json(full)),
            R"({"id":"essentials.tool","label":"Tool","group":"computer","category":"essentials","status":"outdated",)"
            R"("severity":"blocker","version":"1","latestVersion":"2","path":"/p","message":"m","actions":["install"],)"
            R"("manualCommand":"cmd","manualUrl":"https://u","secret":false,"settingsKey":"a.b"})");
}

// Three failures stop the run before the script could do anything: a script path that does not
// exist, a chosen source missing with no "global" to fall back to, and a shell that cannot be
// started.
TEST(ScriptRunner, FailuresBeforeTheScriptRuns) {
  Runner r;
  const auto missing = r.run(item(), "scripts/nope.sh");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "script not found: " + (r.dirs.root / "scripts/nope.sh").string());

  // A source key without a source and no "global" to fall back to.
  r.m = manifest(30, R"([sources.cn]
label = "China mirror"
node_index = "https://cn/i"
node_dist = "https://cn/d"
npm_registry = "https://cn/r"
)");
  // The manifest above defines only the cn source, so "mirror" has nothing to resolve to.
  r.choices.source = "mirror";
  const auto marker = r.dirs.root / "ran";
  const auto no_source = r.run(item(), r.dirs.script("m.sh", "touch '" + marker.string() + "'; echo '{\"status\":\"ok\"}'"));
  ASSERT_FALSE(no_source);
  EXPECT_EQ(no_source.error().message(), "startkit source 'mirror' not found");
  // The marker file is absent, which shows the script never ran, even though the cache directory
  // had already been created.
  EXPECT_FALSE(fs::exists(marker));
  // ...while the cache directory was still created first.
  EXPECT_TRUE(fs::is_directory(r.dirs.temp / "korvane-startkit/cache/startkit"));

  // A program that cannot be started.
  Runner r2;
  // With PATH pointing at a directory that does not exist, the shell cannot be found, and the
  // spawn error sits under the outer "running" error.
  r2.env["PATH"] = (r2.dirs.root / "empty").string();
  const auto no_sh = r2.run_body("echo '{\"status\":\"ok\"}'");
  ASSERT_FALSE(no_sh);
  EXPECT_EQ(no_sh.error().message(), "running startkit script");
  EXPECT_EQ(no_sh.error().chain().at(1), "spawning startkit script");
}

TEST(ScriptRunner, WorkDirectoryOfAnotherOwnerStopsTheScript) {
  Runner r;
  const fs::path home = r.dirs.temp / "korvane-startkit";
  // A work directory that other users can write to stops the run before the script starts, so the
  // marker file is never created.
  fs::create_directory(home);
  ::chmod(home.c_str(), 0777);  // as if planted by someone else
  const auto marker = r.dirs.root / "ran";
  const auto out = r.run_body("touch '" + marker.string() + "'; echo '{\"status\":\"ok\"}'");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "startkit directory \"" + home.string() + "\" is not safe to use: other users can write to it");
  EXPECT_FALSE(fs::exists(marker));
}

// The STARTKIT_* variables a script sees, as "NAME=value;" pairs.
const char* kEchoEnv =
    "printf '{\"status\":\"ok\",\"message\":\"%s\"}\\n' \"$(env | grep '^STARTKIT_' | sort | tr '\\n' ';')\"";

// The script prints its sorted STARTKIT_ variables so that every one can be compared at once. A
// STARTKIT_HOME from the inherited environment is replaced by the temporary work directory. The
// unknown source "nowhere" takes the global endpoints. STARTKIT_CAN_INSTALL is true because the
// item has an install script.
TEST(ScriptRunner, EnvironmentContract) {
  Runner r;
  r.env["STARTKIT_HOME"] = "/from/login/shell";  // replaced
  r.env["KEEP_ME"] = "1";
  auto it = item("essentials.node");
  it.min_version = "22.0.0";
  it.program = "node";
  it.version_arg = "-v";
  it.npm_package = "pkg@1";
  it.plugin_dependency = "dep";
  it.install = sk::PlatformScript{};
  // The chosen source name is passed on unchanged as STARTKIT_SOURCE, even though its endpoints
  // come from the global entry.
  r.choices.source = "nowhere";  // falls back to the "global" endpoints
  const auto out = r.run(it, r.dirs.script("env.sh", std::string(kEchoEnv)));
  ASSERT_TRUE(out) << out.error().full();
  const fs::path home = r.dirs.temp / "korvane-startkit";
  const fs::path plugin = home / "managed/plugins/dep";
  EXPECT_EQ(*out->message, "STARTKIT_CACHE_DIR=" + (home / "cache/startkit").string() +
                               ";STARTKIT_CAN_INSTALL=true;STARTKIT_HOME=" + home.string() +
                               ";STARTKIT_ITEM_ID=essentials.node;STARTKIT_ITEM_MANAGED=false;STARTKIT_MIN_VERSION=22.0.0"
                               ";STARTKIT_NODE_DIST_BASE=https://global.example/dist"
                               ";STARTKIT_NODE_INDEX_URL=https://global.example/dist/index.json"
                               ";STARTKIT_NPM_PACKAGE=pkg@1;STARTKIT_NPM_REGISTRY=https://registry.global.example"
                               ";STARTKIT_PLUGIN_BIN_DIR=" + (plugin / "bin").string() +
                               ";STARTKIT_PLUGIN_DIR=" + plugin.string() +
                               ";STARTKIT_PROGRAM=node;STARTKIT_ROOT=" + r.dirs.root.path().string() +
                               ";STARTKIT_SOURCE=nowhere;STARTKIT_VERSION_ARG=-v;");
  // The plugin bin directory is created before the script runs, and the cache directory is private
  // to the owner, with mode 0700.
  EXPECT_TRUE(fs::is_directory(plugin / "bin"));
  struct stat st {};
  ASSERT_EQ(::lstat((home / "cache").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// From the cases: STARTKIT_ITEM_MANAGED is true only when the item is managed, has a plugin
// dependency and the mode is exactly "managed". STARTKIT_CAN_INSTALL is true when there is an
// install script and the item is either unmanaged or effectively managed. For example, a managed
// item in "Managed" mode gets false for both.
TEST(ScriptRunner, ManagedAndInstallFlags) {
  struct Case {
    bool managed;
    bool has_dependency;
    bool has_install;
    const char* mode;
    const char* item_managed;
    const char* can_install;
  };
  const Case cases[] = {
      {true, true, true, "managed", "true", "true"},
      {true, true, true, "Managed", "false", "false"},
      {false, true, true, "Managed", "false", "true"},
      {true, false, true, "managed", "false", "false"},
      {true, true, false, "managed", "true", "false"},
      {false, false, false, "system", "false", "false"},
  };
  for (const auto& c : cases) {
    Runner r;
    auto it = item();
    it.managed = c.managed;
    if (c.has_dependency) it.plugin_dependency = "dep";
    if (c.has_install) it.install = sk::PlatformScript{};
    r.choices.toolchain_mode = common::config::ToolchainMode::from_choice(c.mode);
    // The cn source is chosen in every case, so the registry printed last is always the cn one.
    r.choices.source = "cn";
    const auto out = r.run(it, r.dirs.script("f.sh",
                                             "printf '{\"status\":\"ok\",\"message\":\"%s %s %s\"}\\n' "
                                             "\"$STARTKIT_ITEM_MANAGED\" \"$STARTKIT_CAN_INSTALL\" \"$STARTKIT_NPM_REGISTRY\""));
    ASSERT_TRUE(out) << out.error().full();
    EXPECT_EQ(*out->message, std::string(c.item_managed) + " " + c.can_install + " https://registry.cn.example")
        << c.managed << c.has_dependency << c.has_install << c.mode;
  }
}

// Only the exact platform "windows" runs the script through powershell.exe with -NoProfile
// -ExecutionPolicy Bypass -File and the script path. Any other name, including "Windows", runs it
// with sh.
TEST(ScriptRunner, CommandLinePerPlatform) {
  Runner r;
  // A fake powershell.exe that answers with its own arguments.
  korvane_testing::write_script(r.dirs.root / "bin", "powershell.exe",
                                "printf '{\"status\":\"ok\",\"message\":\"%s\"}\\n' \"$*\"");
  r.env["PATH"] = (r.dirs.root / "bin").string() + ":/usr/bin:/bin";
  korvane_testing::write_file(r.dirs.root / "scripts/detect.ps1", "");
  // The fake powershell.exe prints its arguments joined by spaces, so "b c" appears without
  // quotes.
  const auto win = r.run(item(), "scripts/detect.ps1", "windows", {}, {"--a", "b c"});
  ASSERT_TRUE(win) << win.error().full();
  EXPECT_EQ(*win->message, "-NoProfile -ExecutionPolicy Bypass -File " + (r.dirs.root / "scripts/detect.ps1").string() +
                               " --a b c");

  // With sh, "b c" reaches the script as one argument in $2, which shows the arguments are not
  // split again.
  for (const char* platform : {"macos", "linux", "Windows"}) {
    const auto sh = r.run(item(), r.dirs.script("args.sh", "printf '{\"status\":\"ok\",\"message\":\"%s|%s\"}\\n' \"$1\" \"$2\""),
                          platform, {}, {"--a", "b c"});
    ASSERT_TRUE(sh) << sh.error().full();
    EXPECT_EQ(*sh->message, "--a|b c") << platform;
  }
}

// A script that leaves a sleeper behind and then sleeps itself; the pids go
// to files so that the test can look for them afterwards.
std::string sleeper_body(const fs::path& dir) {
  // $! is the pid of the background sleeper and $$ is the pid of the script. exec replaces the
  // script with sleep, so the script's pid is still alive while it sleeps.
  return "sleep 30 &\necho $! > '" + (dir / "child.pid").string() + "'\necho $$ > '" + (dir / "self.pid").string() +
         "'\nexec sleep 30";
}

using korvane_testing::process_gone_within;
using korvane_testing::wait_for_pid_file;

TEST(ScriptRunner, TimeLimitKillsTheWholeGroup) {
  Runner r;
  // Long enough for the script to start its sleeper and write both pids.
  r.m = manifest(2);
  // The 2 s limit from manifest(2) must end the run well before the 30 s sleeps do. The background
  // sleeper must also die, because the whole process group is killed, not just the script.
  const auto started = std::chrono::steady_clock::now();
  const auto out = r.run(item(), r.dirs.script("slow.sh", sleeper_body(r.dirs.root.path())));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "running startkit script");
  EXPECT_EQ(out.error().root(), "startkit script timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));  // not the sleepers' 30 s
  // A wait of zero only reads the pid files; by now they should already hold pids above 1.
  const int self = wait_for_pid_file(r.dirs.root / "self.pid", std::chrono::milliseconds(0));
  const int child = wait_for_pid_file(r.dirs.root / "child.pid", std::chrono::milliseconds(0));
  ASSERT_GT(self, 1) << "the script was killed before it started its child";
  ASSERT_GT(child, 1) << "the script was killed before it started its child";
  EXPECT_TRUE(process_gone_within(self));
  EXPECT_TRUE(process_gone_within(child));
}

// A limit of zero still lets the script start, and the kill happens on the first time check.
TEST(ScriptRunner, TimeLimitOfZeroKillsInTheFirstCycle) {
  Runner r;
  r.m = manifest(0);
  const auto out = r.run_body("exec sleep 30");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "running startkit script");
  EXPECT_EQ(out.error().root(), "startkit script timed out");
}

// Cancelling ends the run with root cause "cancelled" and kills both the script and its background
// sleeper.
TEST(ScriptRunner, CancelKillsTheWholeGroup) {
  Runner r;
  common::runtime::CancelToken cancel;
  const auto rel = r.dirs.script("slow.sh", sleeper_body(r.dirs.root.path()));
  // The request waits until the script has written its pid, so the cancel lands while the script
  // is running.
  std::thread canceller([&] {
    wait_for_pid_file(r.dirs.root / "self.pid");
    cancel.request();
  });
  const auto started = std::chrono::steady_clock::now();
  const auto out = r.run(item(), rel, "linux", cancel);
  canceller.join();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "running startkit script");
  EXPECT_EQ(out.error().root(), "cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));  // not the sleepers' 30 s
  EXPECT_TRUE(process_gone_within(wait_for_pid_file(r.dirs.root / "self.pid")));
  EXPECT_TRUE(process_gone_within(wait_for_pid_file(r.dirs.root / "child.pid")));
}

// The background sleeper inherits the script's output pipes and keeps them open. The run still
// ends when the script exits, and the answer is read without waiting for the pipes to close.
TEST(ScriptRunner, OutputHeldOpenByALeftoverIsNotWaitedFor) {
  Runner r;
  const auto started = std::chrono::steady_clock::now();
  const auto out = r.run_body("sleep 30 &\necho $! > '" + (r.dirs.root / "child.pid").string() +
                              "'\necho '{\"status\":\"ok\",\"version\":\"9\"}'\nexit 0");
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_EQ(out->version, "9");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));  // not the leftover's 30 s
  const int child = wait_for_pid_file(r.dirs.root / "child.pid");
  // The leftover sleeper is killed by hand because the finished run does not kill it.
  ASSERT_GT(child, 1);
  ::kill(child, SIGKILL);
}

// The script writes about 96 KB to stdout and 68 KB to stderr, more than the usual 64 KiB Linux
// pipe buffer. It can only reach its final echo if both streams are read while it runs.
TEST(ScriptRunner, LargeOutputDoesNotBlockTheScript) {
  Runner r;
  const auto out = r.run_body("i=0; while [ $i -lt 2000 ]; do echo 'progress line padding padding padding padding'; "
                              "echo 'err line padding padding padding' >&2; i=$((i+1)); done\n"
                              "echo '{\"status\":\"ok\"}'");
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_EQ(out->status, "ok");
}

}  // namespace
