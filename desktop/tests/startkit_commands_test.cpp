// The Startkit commands reached through the shell's dispatcher, with the real
// services behind them: the built-in manifest, the resource folder next to
// the test program, agent detection and the npm runner. The machine is fake:
// a login shell that hands the test's environment on, a Node.js new enough
// for the manifest, and an npm whose global installs either put a working
// `claude` into the global prefix, fail printing credentials (when the HOME
// holds "npm-fails"), or hang until they are killed.
#include "config/config.hpp"
#include "process/env.hpp"
#include "shell/commands.hpp"
#include "framework/dispatcher.hpp"
#include "framework/state.hpp"
#include "startkit/install_run.hpp"
#include "startkit/run_state.hpp"
#include "testing/desktop/fake_app.hpp"
#include "testing/desktop/run_state_probe.hpp"
#include "testing/desktop/startkit_fixture.hpp"
#include "testing/fixtures.hpp"
#include "testing/namespaces.hpp"
#include "testing/private_tmp.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

namespace korvane_desktop {
namespace {

namespace fs = std::filesystem;
using framework::Json;
using korvane_testing::process_gone_within;
using korvane_testing::read_file;
using korvane_testing::TempDir;
using korvane_testing::wait_for_pid_file;
using korvane_testing::write_file;
using korvane_testing::write_script;

// An item's running lines reach the page at most every 50 ms, a newer line
// taking the place of one still held back: a test looks only for the lines
// that pacing always delivers. They are the item's first line ("正在安装
// ..."), npm's first line (npm writes it a tenth of a second after it
// starts, so an interval after the first) and the item's last line before
// its closing event. A line between them may give way to the next one when
// the reader comes late, however far apart npm writes them; and a late
// reader, finding both streams ready, reads standard output first, so a
// successful install writes all its lines to standard error, where its first
// stays first. Given `npm-lines`, npm first writes that many lines as fast
// as it can, and given `npm-slow`, five lines a tenth of a second apart.
//
// The fake machine is set up once per process; each test's npm writes below
// that test's own HOME (or FAKE_NPM_HOME when set), which the login shell
// hands on (the child environment is computed again for every test).
const fs::path& fake_machine() {
  static TempDir dir("korvane-startkit-machine");
  static const fs::path root = [] {
    const fs::path r = dir.path();
    const fs::path node_bin = r / "node/bin";
    write_script(node_bin, "node",
                 "case \"$1\" in\n"
                 "  --version)\n"
                 "    if [ -f \"$HOME/version-probe\" ]; then exec /bin/sh \"$HOME/version-probe\"; fi\n"
                 "    if [ -e \"$HOME/holds-the-output\" ]; then\n" +
                 korvane_testing::leave_in_a_session_of_its_own("\"$HOME/holds-the-output\"", "45",
                                                                "\"$HOME/holder.pid\"") +
                 "    fi\n"
                 "    echo v22.3.0 ;;\n"
                 "  -p) echo \"" + (node_bin / "node").string() + "\" ;;\n"
                 "  *) exec /bin/sh \"$@\" ;;\n"
                 "esac\n");
    const fs::path cli = r / "node/lib/node_modules/npm/bin/npm-cli.js";
    write_script(node_bin, "npm", "exec \"" + (node_bin / "node").string() + "\" \"" + cli.string() + "\" \"$@\"\n");
    // The global prefix lives in the current HOME, so every test's installs
    // start from nothing.
    write_file(cli, R"sh(
h="${FAKE_NPM_HOME:-$HOME}"
echo "$*" >> "$h/npm-calls.log"
prefix="$h/npm-global"
case "$1" in
  prefix) echo "$prefix"; exit 0 ;;
  root) echo "$prefix/lib/node_modules"; exit 0 ;;
esac
if [ -f "$h/npm-lines" ]; then
  seq -f 'npm http fetch GET 200 package-%.0f' "$(cat "$h/npm-lines")"
  if [ -f "$h/npm-lines-then-fail" ]; then exit 1; fi
fi
if [ -f "$h/npm-slow" ]; then
  for i in 1 2 3 4 5; do sleep 0.1; echo "slow line $i"; done
fi
if [ -f "$h/npm-fails" ]; then
  sleep 0.1
  echo "npm http fetch GET 401 https://ci-bot:hunter2@registry.example/@anthropic-ai%2fclaude-code"
  echo "npm ERR! code E401" >&2
  echo "npm ERR! //registry.example/:_authToken=npm_SECRET123 is not valid" >&2
  echo "npm ERR! Authorization: Bearer npm_SECRET456" >&2
  echo "npm ERR! proxy https://proxyuser:proxypass@proxy.example:8080 refused" >&2
  exit 1
fi
case "$*" in
  *@anthropic-ai/claude-code*)
    sleep 0.1
    echo "npm notice token=abc123" >&2
    sleep 0.1
    echo "fetching claude-code" >&2
    mkdir -p "$prefix/bin"
    printf '#!/bin/sh\necho "2.0.1 (Claude Code)"\n' > "$prefix/bin/claude"
    chmod +x "$prefix/bin/claude"
    echo "added 1 package" >&2 ;;
  *@openai/codex*)
    echo $$ > "$h/npm.pid"
    sleep 30 & echo $! > "$h/npm-child.pid"
    wait ;;
esac
exit 0
)sh",
               0644);
    write_script(r, "login-shell", "[ \"$1\" = -ilc ] && exec env -0\nexit 1\n");
    ::setenv("SHELL", (r / "login-shell").c_str(), 1);
    ::setenv("PATH", (node_bin.string() + ":/usr/bin:/bin").c_str(), 1);
    return r;
  }();
  return root;
}

struct Answer {
  bool ok = false;
  Json value;
};

class StartkitCommandsTest : public ::testing::Test {
 protected:
  // The home's name holds a word the manifest masks, so that the program's
  // own texts naming paths below it show whether they are left alone.
  StartkitCommandsTest() : home("korvane-startkit-token-home"), home_env("HOME", home.path().string()), dispatcher(app) {
    fake_machine();
    common::process::env::reset_enriched_env();
    app.registry.manage(run_state);
    register_commands(dispatcher);
  }

  // A run the test started is over before its application goes, and the
  // next test's child environment is its own.
  ~StartkitCommandsTest() override {
    startkit::cancel_startkit_install(*run_state);
    EXPECT_TRUE(korvane_testing::wait_until_start_accepted(*run_state)) << "a run outlived its test";
    common::process::env::reset_enriched_env();
  }

  Answer call(const std::string& cmd, const std::string& payload) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    dispatcher.dispatch(framework::Invocation{cmd, "main", payload},
                        framework::Reply{[promise](bool ok, Json v) { promise->set_value(Answer{ok, std::move(v)}); }});
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer for " << cmd;
      return {};
    }
    return future.get();
  }

  // The events the application emitted so far, as (name, payload) pairs.
  std::vector<std::pair<std::string, Json>> events() {
    app.drain();
    std::vector<std::pair<std::string, Json>> out;
    for (const auto& op : app.ops) {
      if (op.rfind("emit ", 0) != 0) continue;
      const auto space = op.find(' ', 5);
      out.emplace_back(op.substr(5, space - 5), Json::parse(op.substr(space + 1)));
    }
    return out;
  }

  // Waits for the run's one completion event and gives its status.
  std::string wait_for_completion() {
    for (int i = 0; i < 3000; ++i) {
      for (const auto& [name, payload] : events()) {
        if (name == "startkit-complete") return payload.at("status").get<std::string>();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the run never completed";
    return "";
  }

  // The progress events of one item, as "status: message".
  std::vector<std::string> progress_of(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events()) {
      if (name != "startkit-progress" || payload.at("id") != id) continue;
      out.push_back(payload.at("status").get<std::string>() + ": " + payload.at("message").get<std::string>());
    }
    return out;
  }

  TempDir home;
  korvane_testing::ScopedEnv home_env;
  std::shared_ptr<startkit::StartkitRunState> run_state = std::make_shared<startkit::StartkitRunState>();
  korvane_testing::FakeApp app;
  framework::Dispatcher dispatcher;
};

TEST_F(StartkitCommandsTest, ScanFindsNodeAndMissesTheAgent) {
  const Answer a = call("startkit_scan", R"({"settings":{},"choices":{"agents":["claude"]}})");
  ASSERT_TRUE(a.ok) << a.value.dump();
  const auto& reports = a.value.at("reports");
  ASSERT_EQ(reports.size(), 2u) << a.value.dump();
  EXPECT_EQ(reports[0].at("id"), "essentials.node");
  EXPECT_EQ(reports[0].at("status"), "ok");
  EXPECT_EQ(reports[0].at("version"), "22.3.0");
  EXPECT_EQ(reports[0].at("path"), (fake_machine() / "node/bin/node").string());
  EXPECT_EQ(reports[1].at("id"), "agents.claude.cli");
  EXPECT_EQ(reports[1].at("status"), "missing");
  EXPECT_EQ(a.value.at("plan").at("items").size(), 2u);
  // Each item is announced while it is scanned.
  std::vector<std::string> scanned;
  for (const auto& [name, payload] : events()) {
    if (name == "startkit-progress") scanned.push_back(payload.at("id").get<std::string>());
  }
  EXPECT_EQ(scanned.front(), "essentials.node");
  EXPECT_EQ(scanned.back(), "agents.claude.cli");
}

// A node whose version probe leaves something behind in a session of its
// own, holding the probe's output open for 45 s: the scan answers with the
// version at once, while that still runs.
TEST_F(StartkitCommandsTest, AScanDoesNotWaitForWhatTheNodeProbeLeavesBehind) {
  const fs::path holder = home / "holds-the-output";  // `sleep` under a name of this test's own
  fs::create_symlink("/bin/sleep", holder);
  const Answer a = call("startkit_scan", R"({"settings":{},"choices":{"agents":["claude"]}})");
  const int pid = wait_for_pid_file(home / "holder.pid");
  EXPECT_TRUE(korvane_testing::process_runs(pid, holder)) << "the scan answered only once the holder had ended";
  korvane_testing::end_left_behind(pid, holder);
  ASSERT_TRUE(a.ok) << a.value.dump();
  const auto& node = a.value.at("reports").at(0);
  EXPECT_EQ(node.at("id"), "essentials.node");
  EXPECT_EQ(node.at("status"), "ok") << node.dump();
  EXPECT_EQ(node.at("version"), "22.3.0");
}

// A node whose version probe floods its output, leaves a writer behind in
// its process group, or writes into every pipe it reaches, through the
// scan command: the answer comes within the probe's bound, the probe's
// output stays a few kilobytes (the fake of 32 MiB ignores SIGXFSZ and
// records how large its output grew; a sampler watches the Startkit's
// folder in the user's cache folder), and nothing of the probe's outlives
// the scan.
TEST_F(StartkitCommandsTest, AScanBoundsWhatTheNodeProbeWritesAndLeavesNothingRunning) {
  korvane_testing::ScopedEnv no_cache_home("XDG_CACHE_HOME", std::nullopt);
  const fs::path pid_file = home / "probe.pid";
  const fs::path size_file = home / "output.size";
  const fs::path writer = home / "writes-on";  // `sh` under a name of this test's own
  fs::create_symlink("/bin/sh", writer);
  struct Case {
    const char* name;
    std::string probe;   // the fake node's answer to --version
    const char* status;  // of the Node.js item (a broken node is "blocked", with guidance)
  };
  const std::string pid = "echo $$ > '" + pid_file.string() + "'\n";
  const Case cases[] = {
      {"writes 32 MiB without a line end",
       "trap '' XFSZ\nhead -c 33554432 /dev/zero | tr '\\0' x\nstat -L -c %s /proc/$$/fd/1 > '" + size_file.string() +
           "'",
       "blocked"},
      {"floods its output", pid + "exec yes", "blocked"},
      {"answers, leaving a writer in its process group",
       "'" + writer.string() + "' -c 'trap \"\" XFSZ; sleep 0.5; while :; do echo x; sleep 0.05; done' &\necho $! > '" +
           pid_file.string() + "'\necho v22.3.0",
       "ok"},
      {"writes into every pipe it reaches, then sleeps",
       std::string(korvane_testing::kNodeWritesIntoEveryPipe) + pid + "exec sleep 600", "blocked"},
  };
  const fs::path cache = home / ".cache";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(pid_file);
    fs::remove(size_file);
    write_file(home / "version-probe", c.probe);
    std::atomic<bool> done{false};
    std::atomic<std::uintmax_t> most{0};
    std::thread sampler([&] {
      while (!done) {
        std::uintmax_t bytes = 0;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(cache, ec), end; !ec && it != end; it.increment(ec)) {
          std::error_code size_ec;
          const std::uintmax_t size = it->is_regular_file(size_ec) ? it->file_size(size_ec) : 0;
          if (!size_ec) bytes += size;
        }
        most = std::max<std::uintmax_t>(most, bytes);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    const auto started = std::chrono::steady_clock::now();
    const Answer a = call("startkit_scan", R"({"settings":{},"choices":{"agents":["claude"]}})");
    const auto took = std::chrono::steady_clock::now() - started;
    done = true;
    sampler.join();
    EXPECT_TRUE(a.ok) << a.value.dump();
    if (!a.ok) continue;
    const auto& node = a.value.at("reports").at(0);
    EXPECT_EQ(node.at("id"), "essentials.node");
    EXPECT_EQ(node.at("status"), c.status) << node.dump();
    // The probe's bound is 5 s; the rest is the scan's own.
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_LE(most.load(), 64u * 1024) << "bytes in the Startkit's folder while the probe wrote";
    if (fs::exists(size_file)) EXPECT_LE(std::stoll(read_file(size_file)), 4096) << "the probe's output grew";
    if (fs::exists(pid_file)) {
      const int probe = korvane_testing::read_pid(pid_file);
      EXPECT_TRUE(process_gone_within(probe)) << "something of the probe's outlived the scan";
      korvane_testing::end_left_behind(probe, writer);
    }
  }
  fs::remove(home / "version-probe");
}

// Another user's folder, socket or file at the work directory's names that
// earlier versions used in /tmp, "/tmp/korvane-startkit" and
// "/tmp/korvane-startkit-<uid>": a scan and an install work as on a machine
// of one user, in the Startkit's folder in the user's cache folder, never
// in the runtime folder. Only where the cache folder itself is another
// user's does the Node.js item fail, naming the folder and why. /tmp is the
// test's own.
TEST_F(StartkitCommandsTest, AnotherUsersThingsInTmpBlockNoScanAndNoInstall) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand things to another user";
  if (!korvane_testing::in_private_tmp()) return;
  korvane_testing::ScopedEnv tmpdir("TMPDIR", "/tmp");
  korvane_testing::ScopedEnv no_cache_home("XDG_CACHE_HOME", std::nullopt);
  const fs::path shared = "/tmp/korvane-startkit";
  const fs::path own = "/tmp/korvane-startkit-" + std::to_string(::geteuid());
  const fs::path runtime = "/tmp/runtime-of-this-user";
  const fs::path cache = home / ".cache";
  const fs::path work = cache / "korvane-startkit";
  fs::create_directory(runtime);
  ::chmod(runtime.c_str(), 0700);

  struct Thing {
    const char* name;
    void (*plant)(const fs::path&);
  };
  const Thing things[] = {
      {"a folder", [](const fs::path& p) {
         fs::create_directories(p / "cache/startkit");
         ::chmod(p.c_str(), 0700);
       }},
      {"a socket", [](const fs::path& p) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::strncpy(addr.sun_path, p.c_str(), sizeof(addr.sun_path) - 1);
         ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
         ::close(fd);
       }},
      {"a file", [](const fs::path& p) { write_file(p, "x", 0600); }},
  };
  struct Case {
    const char* name;
    bool runtime_folder;
    std::vector<fs::path> planted_at;
    bool works;
  };
  const std::vector<Case> cases = {
      {"no runtime folder, the shared name taken", false, {shared}, true},
      {"runtime folder, both names in /tmp taken", true, {shared, own}, true},
      {"no runtime folder, the user's own name in /tmp taken", false, {own}, true},
      {"the cache folder another user's", false, {cache}, false},
  };
  for (const auto& c : cases) {
    for (const auto& thing : things) {
      if (!c.works && std::string(thing.name) != "a folder") continue;
      SCOPED_TRACE(std::string(c.name) + ": " + thing.name);
      for (const auto& at : {shared, own, runtime / "korvane-startkit", cache}) fs::remove_all(at);
      fs::remove_all(home / "npm-global");
      app.ops.clear();
      for (const auto& at : c.planted_at) {
        thing.plant(at);
        if (fs::is_directory(fs::symlink_status(at))) {
          for (const auto& e : fs::recursive_directory_iterator(at)) {
            ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
          }
        }
        ASSERT_EQ(::lchown(at.c_str(), 65534, 65534), 0);
      }
      korvane_testing::ScopedEnv env("XDG_RUNTIME_DIR",
                                     c.runtime_folder ? std::optional<std::string>(runtime) : std::nullopt);

      const Answer scan = call("startkit_scan", R"({"settings":{},"choices":{"agents":["claude"]}})");
      ASSERT_TRUE(scan.ok) << scan.value.dump();
      const auto& node = scan.value.at("reports").at(0);
      ASSERT_EQ(node.at("id"), "essentials.node");
      if (!c.works) {
        EXPECT_EQ(node.at("status"), "error") << node.dump();
        EXPECT_EQ(node.at("message"),
                  "folder \"" + cache.string() + "\" is not safe to use: it belongs to another user");
        EXPECT_FALSE(fs::exists(work)) << "made in another user's folder";
        continue;
      }
      EXPECT_EQ(node.at("status"), "ok") << node.dump();
      EXPECT_EQ(node.at("version"), "22.3.0");
      ASSERT_TRUE(call("start_startkit_install", R"({"settings":{},"choices":{"agents":["claude"]}})").ok);
      EXPECT_EQ(wait_for_completion(), "complete");
      EXPECT_EQ(progress_of("agents.claude.cli").back().rfind("ok: ", 0), 0u);
      EXPECT_TRUE(common::config::is_private_dir(work));
      EXPECT_TRUE(common::config::is_private_dir(work / "cache/startkit"));
      EXPECT_FALSE(fs::exists(runtime / "korvane-startkit"));
      for (const auto& at : c.planted_at) {
        struct stat st {};
        EXPECT_EQ(::lstat(at.c_str(), &st), 0) << at << " was removed";
        EXPECT_EQ(st.st_uid, 65534u) << at;
      }
    }
  }
}

// Two users of one machine scan and install one after the other, in either
// order: each works in the Startkit's folder in their own cache folder,
// which lasts, and nothing goes to their runtime folder (emptied at every
// logout) or to /tmp. The second user is a real one (uid 65534) running this
// test program with a home of its own. /tmp is the test's own.
TEST_F(StartkitCommandsTest, TwoUsersScanAndInstallOneAfterTheOther) {
  auto scan_and_install = [this] {
    TempDir runtime("korvane-runtime");
    korvane_testing::ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.path().string());
    korvane_testing::ScopedEnv no_cache_home("XDG_CACHE_HOME", std::nullopt);
    const Answer scan = call("startkit_scan", R"({"settings":{},"choices":{"agents":["claude"]}})");
    ASSERT_TRUE(scan.ok) << scan.value.dump();
    const auto& node = scan.value.at("reports").at(0);
    EXPECT_EQ(node.at("status"), "ok") << node.dump();
    ASSERT_TRUE(call("start_startkit_install", R"({"settings":{},"choices":{"agents":["claude"]}})").ok);
    EXPECT_EQ(wait_for_completion(), "complete");
    EXPECT_TRUE(common::config::is_private_dir(home / ".cache/korvane-startkit/cache/startkit"));
    EXPECT_TRUE(fs::is_empty(runtime.path())) << "the runtime folder was used";
    for (const fs::path& old : {fs::path("/tmp/korvane-startkit"), fs::path("/tmp/korvane-startkit-" + std::to_string(::geteuid()))}) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(old))) << old;
    }
  };
  if (korvane_testing::in_second_user_rerun()) {
    scan_and_install();
    return;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as a second user";
  if (!korvane_testing::in_private_tmp()) return;
  korvane_testing::ScopedEnv tmpdir("TMPDIR", "/tmp");
  const std::string test = "StartkitCommandsTest.TwoUsersScanAndInstallOneAfterTheOther";
  auto second_user = [&] {
    const auto other = korvane_testing::rerun_as_second_user(test);
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->passed) << other->output;
  };
  auto clean = [&] {
    fs::remove_all(home / ".cache");
    fs::remove_all(home / "npm-global");
    app.ops.clear();
  };
  {
    SCOPED_TRACE("this user first");
    scan_and_install();
    second_user();
  }
  clean();
  {
    SCOPED_TRACE("the second user first");
    second_user();
    scan_and_install();
  }
}

TEST_F(StartkitCommandsTest, TheDetectionsOfOneRequestShareTheMachineWideQueries) {
  const std::pair<const char*, const char*> requests[] = {
      // Two Startkit agent-tool scans and one catalog agent's detection.
      {"scan_agent_install_status", R"({"settings":{},"choices":{"agents":["claude","codex","claude-desktop"]}})"},
      {"startkit_scan", R"({"settings":{},"choices":{"agents":["claude","codex"]}})"},
  };
  for (const auto& [command, payload] : requests) {
    std::error_code ec;
    fs::remove(home / "npm-calls.log", ec);
    const Answer a = call(command, payload);
    ASSERT_TRUE(a.ok) << a.value.dump();
    std::map<std::string, int> calls;
    std::istringstream log(fs::exists(home / "npm-calls.log") ? read_file(home / "npm-calls.log") : "");
    for (std::string line; std::getline(log, line);) ++calls[line];
    EXPECT_EQ(calls["prefix -g"], 1) << command;
    EXPECT_EQ(calls["root -g"], 1) << command;
  }
}

TEST_F(StartkitCommandsTest, InstallPutsTheAgentInPlaceAndFindsItAgain) {
  const Answer started = call("start_startkit_install", R"({"settings":{},"choices":{"agents":["claude"]}})");
  ASSERT_TRUE(started.ok) << started.value.dump();
  EXPECT_TRUE(started.value.is_null());
  ASSERT_EQ(wait_for_completion(), "complete");
  const auto claude = progress_of("agents.claude.cli");
  ASSERT_GE(claude.size(), 3u);
  EXPECT_EQ(claude.front(), "running: 正在安装 Claude Code");
  // npm's output reaches the events (its first line always does), with
  // secrets masked.
  EXPECT_EQ(claude[1], "running: stderr: npm notice token=***");
  for (const auto& line : claude) EXPECT_EQ(line.find("abc123"), std::string::npos) << line;
  EXPECT_EQ(claude.back().rfind("ok: ", 0), 0u) << claude.back();

  // The re-check found the copy npm put into the global prefix.
  Json final_report;
  for (const auto& [name, payload] : events()) {
    if (name == "startkit-progress" && payload.at("id") == "agents.claude.cli") final_report = payload.at("report");
  }
  ASSERT_TRUE(final_report.is_object());
  EXPECT_EQ(final_report.at("path"), (home / "npm-global/bin/claude").string());
  EXPECT_EQ(final_report.at("version"), "2.0.1 (Claude Code)");  // the first line of its answer

  // A scan afterwards sees it too.
  const Answer rescan = call("startkit_scan", R"({"settings":{},"choices":{"agents":["claude"]}})");
  ASSERT_TRUE(rescan.ok);
  EXPECT_EQ(rescan.value.at("reports")[1].at("status"), "ok");
}

// A tool that wraps its version answer in escape sequences (clearing the
// screen, setting the terminal's title) is found, but the line is no version:
// none of it reaches a report, an event or the detection document.
TEST_F(StartkitCommandsTest, EscapeSequencesInAVersionAnswerReachNoReportEventOrDetectionDocument) {
  write_script(home / "npm-global/bin", "claude",
               "printf '\\033[2J\\033]0;pwned\\007" "2.0.1 (Claude Code)\\033[0m\\n'");
  const auto clean = [](const std::string& text) {
    for (const char* bad : {"\x1b", "\x07", "\\u001b", "\\u0007", "pwned"}) {
      if (text.find(bad) != std::string::npos) return false;
    }
    return true;
  };

  const Answer scan = call("startkit_scan", R"({"settings":{},"choices":{"agents":["claude"]}})");
  ASSERT_TRUE(scan.ok) << scan.value.dump();
  const auto& claude = scan.value.at("reports")[1];
  EXPECT_EQ(claude.at("status"), "ok") << claude.dump();
  EXPECT_EQ(claude.at("path"), (home / "npm-global/bin/claude").string());
  EXPECT_TRUE(claude.at("version").is_null()) << claude.dump();
  EXPECT_TRUE(clean(scan.value.dump())) << scan.value.dump();
  for (const auto& [name, payload] : events()) EXPECT_TRUE(clean(payload.dump())) << name << " " << payload.dump();

  const Answer status = call("scan_agent_install_status", R"({"settings":{},"choices":{"agents":["claude"]}})");
  ASSERT_TRUE(status.ok) << status.value.dump();
  EXPECT_TRUE(clean(status.value.dump())) << status.value.dump();

  // The whole machine's detection document, what agents.detected.json holds.
  const Answer rescan = call("rescan_agent_entries", "{}");
  ASSERT_TRUE(rescan.ok) << rescan.value.dump();
  EXPECT_NE(rescan.value.dump().find((home / "npm-global/bin/claude").string()), std::string::npos);
  EXPECT_TRUE(clean(rescan.value.dump())) << rescan.value.dump();
}

// The agents' npm installs go to the registry of the download source the
// run's choices name; a registry the environment names comes first.
TEST_F(StartkitCommandsTest, AgentInstallsUseTheRegistryOfTheChosenSource) {
  const std::string npmjs = "https://registry.npmjs.org";
  const std::string mirror = "https://registry.npmmirror.com";
  const std::string saved_global = R"({"startkit":{"source":"global"}})";
  struct Case {
    std::string source;                    // the choices' "source", when given
    std::optional<std::string> settings;   // settings.json
    std::optional<std::string> startkit;   // STARTKIT_NPM_REGISTRY
    std::optional<std::string> korvane;    // KORVANE_NPM_REGISTRY
    std::string registry;
  };
  const Case cases[] = {
      {"global", std::nullopt, std::nullopt, std::nullopt, npmjs},
      {"cn", saved_global, std::nullopt, std::nullopt, mirror},
      {"", std::nullopt, std::nullopt, std::nullopt, mirror},  // "cn" by default
      {"nowhere", std::nullopt, std::nullopt, std::nullopt, npmjs},  // the "global" source
      {"global", std::nullopt, "https://s.example", "https://k.example", "https://s.example"},
      {"global", std::nullopt, " ", "https://k.example", "https://k.example"},
  };
  for (const auto& c : cases) {
    korvane_testing::ScopedEnv startkit_env("STARTKIT_NPM_REGISTRY", c.startkit);
    korvane_testing::ScopedEnv korvane_env("KORVANE_NPM_REGISTRY", c.korvane);
    std::error_code ec;
    fs::remove_all(home / "npm-global", ec);
    fs::remove(home / "npm-calls.log", ec);
    fs::remove(home / ".korvane/settings.json", ec);
    if (c.settings) write_file(home / ".korvane/settings.json", *c.settings);
    app.ops.clear();
    const std::string source = c.source.empty() ? "" : R"(,"source":")" + c.source + "\"";
    ASSERT_TRUE(call("start_startkit_install", R"({"settings":{},"choices":{"agents":["claude"])" + source + "}}").ok);
    ASSERT_EQ(wait_for_completion(), "complete") << c.source;
    std::vector<std::string> installs;
    std::istringstream log(read_file(home / "npm-calls.log"));
    for (std::string line; std::getline(log, line);) {
      if (line.rfind("install", 0) == 0) installs.push_back(line);
    }
    EXPECT_EQ(installs, std::vector<std::string>{"install -g @anthropic-ai/claude-code@latest --registry " + c.registry})
        << c.source << " " << c.settings.value_or("") << " " << c.startkit.value_or("") << " " << c.korvane.value_or("");
  }
}

TEST_F(StartkitCommandsTest, NpmSecretsAreMaskedInEventsAndReportsButOwnTextsAreNot) {
  // A successful install: npm's lines are masked, the program's own texts
  // with the item's label and npm's bin folder are not. Each line looked for
  // is one the pacing always delivers: the item's first, npm's first (its
  // line with a token) and the item's last before its closing event.
  ASSERT_TRUE(call("start_startkit_install", R"({"settings":{},"choices":{"agents":["claude"]}})").ok);
  ASSERT_EQ(wait_for_completion(), "complete");
  const auto installed = progress_of("agents.claude.cli");
  ASSERT_GE(installed.size(), 4u) << ::testing::PrintToString(installed);
  EXPECT_EQ(installed[0], "running: 正在安装 Claude Code") << ::testing::PrintToString(installed);
  EXPECT_EQ(installed[1], "running: stderr: npm notice token=***") << ::testing::PrintToString(installed);
  EXPECT_EQ(installed[installed.size() - 2], "running: Added " + (home / "npm-global/bin").string() + " to user PATH")
      << ::testing::PrintToString(installed);
  // Whichever of npm's other lines the pacing kept, none shows the token.
  for (const auto& [name, payload] : events()) {
    EXPECT_EQ(payload.dump().find("abc123"), std::string::npos) << name << " " << payload.dump();
  }
  const auto has = [](const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };

  // A failed install: npm's standard error goes into the report and the
  // closing event, with every credential masked.
  fs::remove_all(home / "npm-global");
  write_file(home / "npm-fails", "");
  app.ops.clear();
  ASSERT_TRUE(call("start_startkit_install", R"({"settings":{},"choices":{"agents":["claude"]}})").ok);
  ASSERT_EQ(wait_for_completion(), "error");
  const std::string expected =
      "npm install -g @anthropic-ai/claude-code@latest failed: npm ERR! code E401\n"
      "npm ERR! //registry.example/:_authToken=*** is not valid\n"
      "npm ERR! Authorization: ***\n"
      "npm ERR! proxy https://proxyuser:***@proxy.example:8080 refused";
  const auto failed = progress_of("agents.claude.cli");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed.back(), "error: " + expected);
  EXPECT_TRUE(has(failed, "running: stdout: npm http fetch GET 401 https://ci-bot:***@registry.example/"
                          "@anthropic-ai%2fclaude-code"))
      << ::testing::PrintToString(failed);
  Json report;
  for (const auto& [name, payload] : events()) {
    if (name == "startkit-progress" && payload.at("id") == "agents.claude.cli") report = payload.at("report");
  }
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report.at("status"), "error");
  EXPECT_EQ(report.at("message"), expected);
  for (const auto& [name, payload] : events()) {
    const std::string text = payload.dump();
    for (const char* secret : {"hunter2", "npm_SECRET123", "npm_SECRET456", "proxypass"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << name << " " << text;
    }
  }
}

// npm writing lines far faster than the page can take them: the item's
// lines are paced into a few events that keep their order, and neither the
// last line before the item ends nor its final status is lost.
TEST_F(StartkitCommandsTest, AFloodOfNpmLinesIsPacedKeepingTheLastLineAndTheFinalStatus) {
  constexpr int kLines = 20000;
  struct Case {
    const char* name;
    bool npm_fails;
    std::string last_line;     // the item's last running line
    const char* final_status;  // its last event's status
    const char* completion;
  };
  const std::vector<Case> cases = {
      {"npm installs", false, "running: Added " + (home / "npm-global/bin").string() + " to user PATH", "ok",
       "complete"},
      {"npm fails after its lines", true,
       "running: stdout: npm http fetch GET 200 package-" + std::to_string(kLines), "error", "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(home / "npm-global", ec);
    fs::remove(home / "npm-lines-then-fail", ec);
    write_file(home / "npm-lines", std::to_string(kLines));
    if (c.npm_fails) write_file(home / "npm-lines-then-fail", "");
    app.ops.clear();

    ASSERT_TRUE(call("start_startkit_install", R"({"settings":{},"choices":{"agents":["claude"]}})").ok);
    EXPECT_EQ(wait_for_completion(), c.completion);
    const auto claude = progress_of("agents.claude.cli");
    ASSERT_GE(claude.size(), 3u) << ::testing::PrintToString(claude);
    EXPECT_EQ(claude.front(), "running: 正在安装 Claude Code");
    EXPECT_EQ(claude[claude.size() - 2], c.last_line);
    EXPECT_EQ(claude.back().substr(0, claude.back().find(':')), c.final_status) << claude.back();

    // Far fewer events than lines, and the lines that did come in npm's order.
    const std::string mark = "running: stdout: npm http fetch GET 200 package-";
    std::vector<int> numbers;
    for (const auto& line : claude) {
      if (line.rfind(mark, 0) == 0) numbers.push_back(std::stoi(line.substr(mark.size())));
    }
    EXPECT_LT(claude.size(), static_cast<std::size_t>(kLines / 20)) << "one event per line";
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()) &&
                std::adjacent_find(numbers.begin(), numbers.end()) == numbers.end())
        << ::testing::PrintToString(numbers);
  }
}

// npm writing a line every tenth of a second, slower than the pacing: each
// line still arrives, in order.
TEST_F(StartkitCommandsTest, ASlowNpmsEveryLineArrives) {
  write_file(home / "npm-slow", "");
  ASSERT_TRUE(call("start_startkit_install", R"({"settings":{},"choices":{"agents":["claude"]}})").ok);
  ASSERT_EQ(wait_for_completion(), "complete");
  std::vector<std::string> slow;
  for (const auto& line : progress_of("agents.claude.cli")) {
    if (line.find("slow line") != std::string::npos) slow.push_back(line);
  }
  EXPECT_EQ(slow, (std::vector<std::string>{"running: stdout: slow line 1", "running: stdout: slow line 2",
                                            "running: stdout: slow line 3", "running: stdout: slow line 4",
                                            "running: stdout: slow line 5"}));
}

// A full disk under the profile: the item's error names the cause, not only
// the step, and the profile (here a link to a file on a full 64 KiB tmpfs)
// is left as it was; once there is room, the next run adds the block whole.
// Runs in a mount namespace of its own.
TEST_F(StartkitCommandsTest, AFullDiskUnderTheProfileIsNamedAndLeavesItAsItWas) {
  if (!korvane_testing::in_private_tmp()) return;
  ASSERT_TRUE(korvane_testing::mount_tmpfs("/tmp/small", "64k"));
  std::string before;
  while (before.size() < 4000) before += "# the user's own profile, line after line\n";
  write_file("/tmp/small/profile", before);
  fs::create_symlink("/tmp/small/profile", home / ".profile");
  ASSERT_TRUE(korvane_testing::fill_up("/tmp/small/fill"));

  ASSERT_TRUE(call("start_startkit_install", R"({"settings":{},"choices":{"agents":["claude"]}})").ok);
  ASSERT_EQ(wait_for_completion(), "error");
  const std::string bin = (home / "npm-global/bin").string();
  const auto failed = progress_of("agents.claude.cli");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed.back(), "error: adding " + bin + " to user PATH: updating shell profile \"" +
                               (home / ".profile").string() + "\": No space left on device");
  EXPECT_EQ(read_file("/tmp/small/profile"), before);

  fs::remove("/tmp/small/fill");
  fs::remove_all(home / "npm-global");
  app.ops.clear();
  ASSERT_TRUE(call("start_startkit_install", R"({"settings":{},"choices":{"agents":["claude"]}})").ok);
  ASSERT_EQ(wait_for_completion(), "complete");
  EXPECT_EQ(read_file("/tmp/small/profile"),
            before + "\n# Korvane Startkit PATH\ncase \":$PATH:\" in\n  *:\"$HOME/npm-global/bin\":*) ;;\n"
                     "  *) export PATH=\"$PATH:$HOME/npm-global/bin\" ;;\nesac\n");
  EXPECT_TRUE(fs::is_symlink(home / ".profile"));
}

// What a new login shell (`shell`) in `home` makes of the user's start-up
// files, with nothing of this process's environment: `script`'s output.
std::string login_shell(const std::string& shell, const fs::path& home, const std::string& script) {
  auto out = common::process::run(
      common::process::Command("/usr/bin/env").args({"-i", "HOME=" + home.string(), shell, "-lc", script}));
  if (!out) return "cannot run " + shell + ": " + out.error().full();
  return out->stdout_text + (out->status.success() ? "" : "(failed) " + out->stderr_text);
}

// A home made as Debian's skeleton makes it (a .profile that reads .bashrc,
// no .bash_profile), whose .profile also puts the Node.js folder first on
// PATH and whose .bashrc sets a variable and an alias. An install run with
// SHELL=/bin/bash puts the PATH block into the .profile that bash's login
// shell reads: every later login shell keeps the Node.js folder, the
// variable and the alias, and gets npm's global bin folder once, at the
// end of PATH. (A new .bash_profile would hide .profile from bash.)
TEST_F(StartkitCommandsTest, AnInstallKeepsADebianHomesLoginShellAndAddsOneFolderToPath) {
  const fs::path node_bin = fake_machine() / "node/bin";
  write_file(home / ".profile",
             std::string(korvane_testing::kDebianProfile) + "PATH=\"" + node_bin.string() + ":$PATH\"\n");
  write_file(home / ".bashrc", "export KORVANE_FROM_BASHRC=kept\nalias ll='ls -alF'\n");
  const std::string look = "echo \"$KORVANE_FROM_BASHRC|$PATH\"; alias ll";
  const std::string before = login_shell("/bin/bash", home.path(), look);
  ASSERT_NE(before.find("kept|" + node_bin.string() + ":"), std::string::npos) << before;
  ASSERT_NE(before.find("alias ll='ls -alF'"), std::string::npos) << before;

  korvane_testing::ScopedEnv bash("SHELL", "/bin/bash");
  common::process::env::reset_enriched_env();
  ASSERT_TRUE(call("start_startkit_install", R"({"settings":{},"choices":{"agents":["claude"]}})").ok);
  ASSERT_EQ(wait_for_completion(), "complete") << ::testing::PrintToString(progress_of("agents.claude.cli"));

  const std::string bin = (home / "npm-global/bin").string();
  const std::string first_line = before.substr(0, before.find('\n'));
  EXPECT_EQ(login_shell("/bin/bash", home.path(), look), first_line + ":" + bin + before.substr(first_line.size()));
  EXPECT_FALSE(fs::exists(home / ".bash_profile"));
  EXPECT_FALSE(fs::exists(home / ".bash_login"));
  // sh's login shell reads the same file.
  EXPECT_TRUE(login_shell("/bin/sh", home.path(), "echo \"$PATH\"").ends_with(":" + bin + "\n"));
}

// The install's PATH step with the real install command, on profiles where
// the folder only seems to be on PATH (a comment naming a longer folder, a
// longer folder that begins with it, another variable or a message naming
// it, a ~/.bashrc that puts it on the PATH of interactive shells only, as
// the program's own environment from `bash -ilc` has it), one that ends in a
// block of ours for another folder cut short, then a `case` of the user's,
// and an npm prefix with a ":". Afterwards every new login shell (bash and
// sh, which never read ~/.bashrc's guarded lines) reads the profile without
// a complaint and finds the installed `claude`, or the item fails saying
// why and the profile is as it was.
TEST_F(StartkitCommandsTest, AnInstallPutsTheFolderOnPathOnlyAsAWholeEntryAndTellsTheTruth) {
  const std::string other_cut =
      "\n# Korvane Startkit PATH\ncase \":$PATH:\" in\n  *:\"$HOME/other/bin\":*) ;;\n"
      "  *) export PATH=\"$PATH:$HOME/other/bin\" ;;\n";
  // The machine's /etc/profile sets PATH anew: Node.js comes from here.
  const std::string debian_profile =
      "PATH=\"" + (fake_machine() / "node/bin").string() + ":$PATH\"\n"
      "if [ -n \"$BASH_VERSION\" ]; then\n"
      "    if [ -f \"$HOME/.bashrc\" ]; then\n"
      "\t. \"$HOME/.bashrc\"\n"
      "    fi\n"
      "fi\n";
  const std::string interactive_only =
      "case $- in\n    *i*) ;;\n      *) return;;\nesac\nexport PATH=\"$HOME/npm-global/bin:$PATH\"\n";
  struct Case {
    const char* name;
    std::string profile;
    std::string npm_home;  // below the home: where npm's global prefix goes
    bool added;            // else the item fails, naming the folder
    std::string bashrc;    // with bash the user's login shell, when set
  } cases[] = {
      {"a commented-out longer folder", "# export PATH=\"$HOME/npm-global/bin-old:$PATH\"\n", "", true},
      {"a longer folder that begins with it", "PATH=\"$HOME/npm-global/bin/x/bin:$PATH\"\n", "", true},
      {"another variable naming it", "export NODE_PATH=\"$HOME/npm-global/bin\"\n", "", true},
      {"a message naming it beside PATH", "echo \"put $HOME/npm-global/bin on your PATH\" >/dev/null\n", "", true},
      {"a block for another folder cut short", "# mine\n" + other_cut, "", true},
      {"a block for another folder cut short, then a case of the user's",
       "# mine\n" + other_cut + "case \"$TERM\" in\n  dumb) export KORVANE_DUMB=1 ;;\nesac\n", "", true},
      {"on PATH in ~/.bashrc for interactive shells only", debian_profile, "", true, interactive_only},
      {"a prefix with a colon", "# mine\n", "a:b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path npm_home = c.npm_home.empty() ? home.path() : home / c.npm_home;
    fs::create_directories(npm_home);
    korvane_testing::ScopedEnv npm("FAKE_NPM_HOME", npm_home.string());
    std::optional<korvane_testing::ScopedEnv> bash;
    if (!c.bashrc.empty()) {
      write_file(home / ".bashrc", c.bashrc);
      bash.emplace("SHELL", "/bin/bash");
    }
    common::process::env::reset_enriched_env();
    write_file(home / ".profile", c.profile);
    if (!c.bashrc.empty()) {
      // The program's environment has the folder on PATH: its login shell
      // is an interactive one.
      const auto& path = common::process::env::enriched_env().at("PATH");
      ASSERT_NE(path.find((npm_home / "npm-global/bin").string()), std::string::npos) << path;
    }
    ASSERT_TRUE(call("start_startkit_install", R"({"settings":{},"choices":{"agents":["claude"]}})").ok);
    EXPECT_EQ(wait_for_completion(), c.added ? "complete" : "error");
    const fs::path bin = npm_home / "npm-global/bin";
    const auto lines = progress_of("agents.claude.cli");
    ASSERT_FALSE(lines.empty());
    if (c.added) {
      for (const char* shell : {"/bin/bash", "/bin/sh"}) {
        EXPECT_EQ(login_shell(shell, home.path(), "command -v claude"), (bin / "claude").string() + "\n") << shell;
        auto out = common::process::run(common::process::Command("/usr/bin/env").args(
            {"-i", "HOME=" + home.path().string(), shell, "-lc", "true"}));
        ASSERT_TRUE(out);
        EXPECT_EQ(out->stderr_text, "") << shell;
      }
    } else {
      EXPECT_EQ(lines.back(), "error: adding " + bin.string() + " to user PATH: cannot put \"" + bin.string() +
                                  "\" on PATH: its path holds \":\", which splits it into two PATH entries");
      EXPECT_EQ(read_file(home / ".profile"), c.profile);
    }
    fs::remove_all(npm_home / "npm-global");
    fs::remove(home / ".profile");
    fs::remove(home / ".bashrc");
    app.ops.clear();
  }
}

// Claude Code already in npm's global prefix the way npm puts it there (its
// package in lib/node_modules, its command a link in bin), by the user's own
// `npm install -g` or an npm that ran on after the program was stopped, with
// that bin folder on no login shell's PATH. An install run finds it, installs
// nothing, and leaves it usable from every later login shell: the PATH block
// goes into the user's .profile, which bash and sh read, unless the
// profile's own lines already put the folder on PATH, where it is left as it
// was. The item still reports the copy it found.
TEST_F(StartkitCommandsTest, AToolInNpmsGlobalFolderIsLeftUsableFromALoginShell) {
  const fs::path prefix = home / "npm-global";
  const fs::path package = prefix / "lib/node_modules/@anthropic-ai/claude-code";
  write_script(package, "cli.js", "echo '2.0.1 (Claude Code)'");
  fs::create_directories(prefix / "bin");
  fs::create_symlink("../lib/node_modules/@anthropic-ai/claude-code/cli.js", prefix / "bin/claude");
  struct Case {
    const char* name;
    std::optional<std::string> profile;  // the .profile before the run
    bool written;
  };
  const Case cases[] = {
      {"no profile yet", std::nullopt, true},
      {"a profile of the user's own", std::string("# mine\nexport EDITOR=vi\n"), true},
      {"the profile puts the folder on PATH", std::string("export PATH=\"$HOME/npm-global/bin:$PATH\"\n"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {".profile", ".bash_profile", "npm-calls.log"}) fs::remove(home / name);
    if (c.profile) write_file(home / ".profile", *c.profile);
    common::process::env::reset_enriched_env();
    app.ops.clear();
    ASSERT_TRUE(call("start_startkit_install", R"({"settings":{},"choices":{"agents":["claude"]}})").ok);
    ASSERT_EQ(wait_for_completion(), "complete") << ::testing::PrintToString(progress_of("agents.claude.cli"));
    EXPECT_EQ(progress_of("agents.claude.cli"), std::vector<std::string>{"ok: 已找到 npm global"});
    EXPECT_EQ(read_file(home / "npm-calls.log").find("install"), std::string::npos) << "npm installed it again";

    const std::string profile = fs::exists(home / ".profile") ? read_file(home / ".profile") : "(none)";
    if (c.written) {
      EXPECT_EQ(profile, c.profile.value_or("") + "\n# Korvane Startkit PATH\ncase \":$PATH:\" in\n"
                                                  "  *:\"$HOME/npm-global/bin\":*) ;;\n"
                                                  "  *) export PATH=\"$PATH:$HOME/npm-global/bin\" ;;\nesac\n");
    } else {
      EXPECT_EQ(profile, *c.profile);
    }
    EXPECT_FALSE(fs::exists(home / ".bash_profile"));
    for (const char* shell : {"/bin/bash", "/bin/sh"}) {
      EXPECT_EQ(login_shell(shell, home.path(), "command -v claude"), (prefix / "bin/claude").string() + "\n") << shell;
    }
  }
}

// An empty or relative HOME names no home: with no USERPROFILE either,
// nothing is made below the working directory, and an agents.json there
// configures nothing (its tool is never run). The Startkit's folder is then
// a folder of the user's alone in /tmp (there is no runtime folder here), so
// the Node.js item is found as usual; npm installs the agent, whose folder
// no profile can put on PATH: the item fails saying why, and no shell
// profile is written in /tmp. /tmp is a file system of the test's own.
TEST_F(StartkitCommandsTest, AnEmptyOrRelativeHomeLeavesTheWorkingDirectoryAlone) {
  if (!korvane_testing::in_private_tmp()) return;
  const fs::path before_cwd = fs::current_path();
  korvane_testing::ScopedEnv npm_home("FAKE_NPM_HOME", home.path().string());
  korvane_testing::ScopedEnv no_profile("USERPROFILE", std::nullopt);
  korvane_testing::ScopedEnv no_cache_home("XDG_CACHE_HOME", std::nullopt);
  korvane_testing::ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt);
  const std::pair<const char*, const char*> homes[] = {{"", "HOME is empty"},
                                                        {"rel", "HOME is not an absolute path: \"rel\""},
                                                        {nullptr, "HOME is not set"}};
  for (const auto& [value, why] : homes) {
    SCOPED_TRACE(value ? std::string("HOME=\"") + value + "\"" : std::string("HOME unset"));
    const fs::path work = home / (std::string("work-") + (!value ? "unset" : *value ? value : "empty"));
    // What the working directory holds: an agents.json that would run a
    // tool of its own, and the folders a relative HOME would point to.
    write_script(work, "planted-claude", "touch \"" + (work / "planted-ran").string() + "\"\necho 9.9.9\n");
    write_file(work / ".korvane/agents.json",
               R"({"agents":{"claude":{"executablePath":")" + (work / "planted-claude").string() + R"("}}})");
    fs::create_directories(work / "rel");
    auto listing = [&] {
      std::vector<std::string> out;
      for (const auto& e : fs::recursive_directory_iterator(work)) out.push_back(e.path().lexically_relative(work));
      std::sort(out.begin(), out.end());
      return out;
    };
    const auto before = listing();
    fs::current_path(work);
    korvane_testing::ScopedEnv empty_home("HOME", value ? std::optional<std::string>(value) : std::nullopt);
    common::process::env::reset_enriched_env();

    const Answer scan = call("startkit_scan", R"({"settings":{},"choices":{"agents":["claude"]}})");
    EXPECT_TRUE(scan.ok) << scan.value.dump();
    ASSERT_TRUE(call("start_startkit_install", R"({"settings":{},"choices":{"agents":["claude"]}})").ok);
    EXPECT_EQ(wait_for_completion(), "error");
    fs::current_path(before_cwd);

    EXPECT_EQ(listing(), before);
    EXPECT_FALSE(fs::exists(work / "planted-ran")) << "the working directory's agents.json was read";
    const auto node = progress_of("essentials.node");
    ASSERT_FALSE(node.empty());
    EXPECT_EQ(node.back(), "ok: Node.js 22.3.0");
    EXPECT_EQ(korvane_testing::mode_of("/tmp/korvane-startkit-" + std::to_string(::geteuid()) + "/cache/startkit"),
              0700u);
    const auto claude = progress_of("agents.claude.cli");
    ASSERT_FALSE(claude.empty());
    EXPECT_EQ(claude.back(), "error: adding " + (home / "npm-global/bin").string() +
                                 " to user PATH: no home directory, so no shell profile that a login shell reads: " +
                                 why + ", and USERPROFILE is not set");
    for (const char* profile : {"/tmp/.profile", "/tmp/.bash_profile", "/tmp/.zshrc"}) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(profile))) << profile;
    }

    // The next value starts from a machine without the agent.
    fs::remove_all("/tmp/.korvane");
    fs::remove_all(home / "npm-global");
    app.ops.clear();
  }
}

// FIFOs where the data files belong (settings.json, agents.json,
// agents.detected.json) hold up neither a scan nor an install run: the scan
// answers, the run completes, the next start is accepted and completes too,
// and the FIFOs are left as they are. Should a read still wait on one, the
// FIFOs are let go after 20 s, so the test fails instead of hanging.
TEST_F(StartkitCommandsTest, DataFilesThatAreFifosHoldNothingUp) {
  const fs::path data = home / ".korvane";
  fs::create_directories(data);
  std::vector<fs::path> fifos;
  for (const char* name : {"settings.json", "agents.json", "agents.detected.json"}) {
    fifos.push_back(data / name);
    ASSERT_EQ(::mkfifo(fifos.back().c_str(), 0600), 0);
  }
  std::atomic<bool> done{false};
  std::atomic<bool> released{false};
  std::thread releaser([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    while (!done) {
      released = true;
      for (const auto& f : fifos) korvane_testing::release_fifo(f);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  const Answer scan = call("startkit_scan", R"({"settings":{},"choices":{"agents":["claude"]}})");
  EXPECT_TRUE(scan.ok) << scan.value.dump();
  EXPECT_TRUE(call("start_startkit_install", R"({"settings":{},"choices":{"agents":["claude"]}})").ok);
  EXPECT_EQ(wait_for_completion(), "complete");
  app.ops.clear();
  const Answer again = call("start_startkit_install", R"({"settings":{},"choices":{"agents":["claude"]}})");
  EXPECT_TRUE(again.ok) << again.value.dump();
  EXPECT_EQ(wait_for_completion(), "complete");

  done = true;
  releaser.join();
  EXPECT_FALSE(released) << "a read waited on a FIFO until the test let it go";
  for (const auto& f : fifos) EXPECT_TRUE(fs::is_fifo(f)) << f;
}

TEST_F(StartkitCommandsTest, CancelDuringNpmKillsItAndRefusesASecondStartMeanwhile) {
  ASSERT_TRUE(call("start_startkit_install", R"({"settings":{},"choices":{"agents":["codex"]}})").ok);
  const int npm = wait_for_pid_file(home / "npm.pid");
  const int child = wait_for_pid_file(home / "npm-child.pid");
  ASSERT_GT(npm, 1);
  ASSERT_GT(child, 1);

  const Answer second = call("start_startkit_install", R"({"settings":{},"choices":{"agents":["claude"]}})");
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.value, std::string(startkit::kRunAlreadyActive));

  const auto cancelled_at = std::chrono::steady_clock::now();
  const Answer cancel = call("cancel_startkit_install", "{}");
  ASSERT_TRUE(cancel.ok);
  EXPECT_TRUE(cancel.value.is_null());
  EXPECT_EQ(wait_for_completion(), "cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(5));
  EXPECT_TRUE(process_gone_within(npm)) << "npm outlived the cancel";
  EXPECT_TRUE(process_gone_within(child)) << "npm's child outlived the cancel";
  const auto codex = progress_of("agents.codex.cli");
  ASSERT_FALSE(codex.empty());
  // The item the cancel stopped says so; it is not a failure of its own.
  EXPECT_EQ(codex.back(), "skipped: Cancelled");
  EXPECT_FALSE(fs::exists(home / "npm-global/bin/claude")) << "the refused start ran nothing";

  // The next run starts clean: the cancel does not carry over.
  app.ops.clear();
  ASSERT_TRUE(call("start_startkit_install", R"({"settings":{},"choices":{"agents":["claude"]}})").ok);
  EXPECT_EQ(wait_for_completion(), "complete");
}

TEST_F(StartkitCommandsTest, ArgumentErrors) {
  struct Case {
    std::string command;
    std::string payload;
    std::string text;
  };
  const Case cases[] = {
      {"startkit_scan", R"({"settings":{}})",
       "invalid args `choices` for command `startkit_scan`: command startkit_scan missing required key choices"},
      {"start_startkit_install", R"({"choices":{"agents":[]}})",
       "invalid args `settings` for command `start_startkit_install`: command start_startkit_install missing "
       "required key settings"},
      {"start_startkit_install", R"({"settings":{},"choices":{"agents":"claude"}})",
       "invalid args `choices` for command `start_startkit_install`: "},
  };
  for (const auto& c : cases) {
    const Answer a = call(c.command, c.payload);
    EXPECT_FALSE(a.ok) << c.payload;
    ASSERT_TRUE(a.value.is_string()) << a.value.dump();
    EXPECT_EQ(a.value.get<std::string>().substr(0, c.text.size()), c.text) << c.payload;
  }
  EXPECT_TRUE(events().empty()) << "a refused command starts nothing";
}

}  // namespace
}  // namespace korvane_desktop
