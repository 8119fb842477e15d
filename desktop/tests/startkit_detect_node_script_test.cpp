// The Node.js detect scripts run under `sh` with a fake `node` on PATH.
#include "process/command.hpp"
#include "testing/desktop/startkit_fixture.hpp"
#include "testing/fixtures.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using korvane_testing::TempDir;

const fs::path kScripts = fs::path(KORVANE_TEST_DIR) / ".." / "resources" / "startkit" / "scripts";

fs::path tools_dir(const TempDir& tmp) { return korvane_testing::script_tools_dir(tmp.path()); }

std::string run(const std::string& command) {
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += (c == '\'') ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

struct Case {
  const char* name;
  const char* node_body;  // nullptr: no node on PATH
  const char* min_version;
  const char* can_install;
  nlohmann::json expected;
};

TEST(DetectNodeScript, AnswersEachStatusWithOneJsonLine) {
  const Case cases[] = {
      {"ok", "echo v22.3.1", "22.0.0", "false",
       {{"status", "ok"}, {"message", "Node.js 22.3.1"}, {"version", "22.3.1"}, {"path", "NODE"}}},
      {"ok equal", "echo v22.0.0", "22.0.0", "false",
       {{"status", "ok"}, {"message", "Node.js 22.0.0"}, {"version", "22.0.0"}, {"path", "NODE"}}},
      {"ok 20.11.0", "echo v20.11.0", "18.0.0", "false",
       {{"status", "ok"}, {"message", "Node.js 20.11.0"}, {"version", "20.11.0"}, {"path", "NODE"}}},
      {"ok without minimum", "echo v4.0.0", "", "false",
       {{"status", "ok"}, {"message", "Node.js 4.0.0"}, {"version", "4.0.0"}, {"path", "NODE"}}},
      {"ok nightly newer minor", "echo v22.10.0-nightly20240101", "22.9", "false",
       {{"status", "ok"}, {"message", "Node.js 22.10.0"}, {"version", "22.10.0"}, {"path", "NODE"}}},
      {"outdated by minor (numeric, not text)", "echo v22.9.9", "22.10.0", "false",
       {{"status", "outdated"},
        {"message", "Node.js 22.9.9 太旧，需要 22.10.0 或更新版本"},
        {"version", "22.9.9"},
        {"path", "NODE"}}},
      {"outdated can install", "echo v18.20.1", "22.0.0", "true",
       {{"status", "outdated"},
        {"message", "Node.js 18.20.1 太旧，需要 22.0.0 或更新版本"},
        {"version", "18.20.1"},
        {"path", "NODE"},
        {"actions", {"install"}}}},
      {"broken exit status", "echo v22.1.0; exit 1", "22.0.0", "false",
       {{"status", "broken"}, {"message", "Node.js 无法运行或没有报告版本"}, {"path", "NODE"}}},
      {"broken no version", "echo 'Segmentation fault' >&2", "22.0.0", "false",
       {{"status", "broken"}, {"message", "Node.js 无法运行或没有报告版本"}, {"path", "NODE"}}},
      {"missing", nullptr, "22.0.0", "false", {{"status", "missing"}, {"message", "没有找到 Node.js"}}},
      {"missing can install", nullptr, "22.0.0", "true",
       {{"status", "missing"}, {"message", "没有找到 Node.js"}, {"actions", {"install"}}}},
  };
  for (const char* platform : {"linux", "macos"}) {
    const fs::path script = kScripts / platform / "detect-node.sh";
    ASSERT_TRUE(fs::exists(script)) << script;
    for (const auto& c : cases) {
      TempDir tmp;
      // A folder name that needs escaping in JSON.
      const fs::path bin = tmp / "node \"bin\" \\ dir";
      fs::create_directories(bin);
      if (c.node_body != nullptr) korvane_testing::write_script(bin, "node", c.node_body);
      const std::string command = "env -i PATH=" + shell_quote(bin.string() + ":" + tools_dir(tmp).string()) +
                                  " STARTKIT_MIN_VERSION=" + shell_quote(c.min_version) +
                                  " STARTKIT_CAN_INSTALL=" + c.can_install + " /bin/sh " +
                                  shell_quote(script.string()) + " 2>/dev/null";
      const std::string out = run(command);
      ASSERT_FALSE(out.empty()) << platform << " " << c.name;
      EXPECT_EQ(out.find('\n'), out.size() - 1) << "exactly one line: " << out;
      nlohmann::json expected = c.expected;
      if (expected.contains("path")) expected["path"] = (bin / "node").string();
      EXPECT_EQ(nlohmann::json::parse(out), expected) << platform << " " << c.name << ": " << out;
    }
  }
}

TEST(DetectNodeScript, HonoursProgramAndVersionArgument) {
  TempDir tmp;
  const fs::path bin = tmp / "bin";
  korvane_testing::write_script(bin, "mynode", "[ \"$1\" = -V ] && echo 'node 23.1.0' || exit 1");
  const std::string out = run("env -i PATH=" + shell_quote(bin.string() + ":" + tools_dir(tmp).string()) +
                              " STARTKIT_PROGRAM=mynode STARTKIT_VERSION_ARG=-V STARTKIT_MIN_VERSION=22 /bin/sh " +
                              shell_quote((kScripts / "linux" / "detect-node.sh").string()));
  const auto answer = nlohmann::json::parse(out);
  EXPECT_EQ(answer["status"], "broken") << "the version must be the first thing on its line: " << out;

  korvane_testing::write_script(bin, "mynode", "[ \"$1\" = -V ] && echo '23.1.0' || exit 1");
  const auto ok = nlohmann::json::parse(
      run("env -i PATH=" + shell_quote(bin.string() + ":" + tools_dir(tmp).string()) +
          " STARTKIT_PROGRAM=mynode STARTKIT_VERSION_ARG=-V STARTKIT_MIN_VERSION=22 /bin/sh " +
          shell_quote((kScripts / "linux" / "detect-node.sh").string())));
  EXPECT_EQ(ok["status"], "ok");
  EXPECT_EQ(ok["version"], "23.1.0");
}

// Empty and relative PATH entries name the working directory. A node found
// there must neither be taken nor hide the real one later on PATH.
TEST(DetectNodeScript, SkipsEmptyAndRelativePathEntries) {
  struct PathCase {
    const char* name;
    std::string before;  // entries ahead of the real bin folder
    std::string after;   // entries after it
  };
  const PathCase cases[] = {
      {"leading empty entry", ":", ""},
      {"empty entry in the middle", "/nonexistent::", ""},
      {"dot", ".:", ""},
      {"relative folder", "rel:", ""},
      {"relative folder with a slash", "./rel:", ""},
      {"trailing empty entry only", "", ":"},
  };
  for (const char* platform : {"linux", "macos"}) {
    const fs::path script = kScripts / platform / "detect-node.sh";
    for (const auto& c : cases) {
      TempDir tmp;
      const fs::path work = tmp / "work";
      // Impostors in the working directory and below it, reached through
      // relative entries: they would answer "ok" with another version.
      korvane_testing::write_script(work, "node", "echo v99.0.0");
      korvane_testing::write_script(work / "rel", "node", "echo v99.0.0");
      const fs::path bin = tmp / "bin";
      korvane_testing::write_script(bin, "node", "echo v22.3.1");
      const std::string path = c.before + bin.string() + ":" + tools_dir(tmp).string() + c.after;
      const std::string out = run("cd " + shell_quote(work.string()) + " && env -i PATH=" + shell_quote(path) +
                                  " STARTKIT_MIN_VERSION=22.0.0 /bin/sh " + shell_quote(script.string()) +
                                  " 2>/dev/null");
      ASSERT_FALSE(out.empty()) << platform << " " << c.name;
      const nlohmann::json expected = {
          {"status", "ok"}, {"message", "Node.js 22.3.1"}, {"version", "22.3.1"}, {"path", (bin / "node").string()}};
      EXPECT_EQ(nlohmann::json::parse(out), expected) << platform << " " << c.name << ": " << out;
    }

    // Only the working directory holds a node: missing, not that one.
    TempDir tmp;
    korvane_testing::write_script(tmp / "work", "node", "echo v22.3.1");
    const std::string out =
        run("cd " + shell_quote((tmp / "work").string()) + " && env -i PATH=" +
            shell_quote(":.:" + tools_dir(tmp).string()) + " /bin/sh " + shell_quote(script.string()) + " 2>/dev/null");
    EXPECT_EQ(nlohmann::json::parse(out), (nlohmann::json{{"status", "missing"}, {"message", "没有找到 Node.js"}}))
        << platform << ": " << out;
  }
}

// The version is read and compared in the shell itself: with nothing on PATH
// but the fake node and the probe's own tools (`timeout`, and `mktemp` and
// `rm` for the file of its output), every answer is the one the script gave
// when it compared with sed and awk.
TEST(DetectNodeScript, ComparesVersionsWithoutOtherTools) {
  struct VersionCase {
    const char* node_says;
    const char* min_version;
    const char* status;   // "ok" or "outdated"
    const char* version;  // what the answer names
  };
  const VersionCase cases[] = {
      {"v22.1.0", "22.0.0", "ok", "22.1.0"},
      {"v22.0.0", "22.0.0", "ok", "22.0.0"},
      {"v21.9.9", "22.0.0", "outdated", "21.9.9"},
      {"v22.9.9", "22.10.0", "outdated", "22.9.9"},
      {"v22.10.0", "22.9", "ok", "22.10.0"},
      {"v22.10.0-nightly2024", "22.10.1", "outdated", "22.10.0"},
      {"v22.1.0", "v22.1.0", "ok", "22.1.0"},
      {"v22.1.0", "22.1.0-rc.1", "ok", "22.1.0"},
      {"v22.1.0", "22.1.1+build", "outdated", "22.1.0"},
      {"v22", "22.0.0", "ok", "22"},
      {"v22.0.1", "22", "ok", "22.0.1"},
      {"v22.0.0", "22.x", "ok", "22.0.0"},
      {"v010.0.0", "9.0.0", "ok", "010.0.0"},
      {"v9.0.0", "010.0.0", "outdated", "9.0.0"},
      {"v0.0.0", "abc", "ok", "0.0.0"},
      {"v22.0.5", "22..1", "ok", "22.0.5"},
      {"22.1.0 (LTS)", "22.1.1", "outdated", "22.1.0"},
      {"  V22.1.0", "22.1.1", "outdated", "22.1.0"},
      {"v22.1.0.7", "22.1.0", "ok", "22.1.0.7"},
      {"v22.1", "22.1.0", "ok", "22.1"},
      {"v1.2.3", "1.2.3a", "ok", "1.2.3"},
      {"v99999999999999999999.0.0", "99999999999999999998.9.9", "ok", "99999999999999999999.0.0"},
      {"v99999999999999999998.9.9", "99999999999999999999.0.0", "outdated", "99999999999999999998.9.9"},
      // Only the version's own characters are taken: what a terminal would
      // make of the rest never reaches the answer.
      {"v22.3.1\\033[0m\\033]0;title\\007", "22.0.0", "ok", "22.3.1"},
      // The first line with a version counts.
      {"Welcome\\n  v18.2.0\\nv23.0.0", "20.0.0", "outdated", "18.2.0"},
  };
  const fs::path script = kScripts / "linux" / "detect-node.sh";
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path bin = tmp / "bin";
    korvane_testing::write_script(bin, "node", std::string("printf '") + c.node_says + "\\n'");
    const fs::path only = tmp / "only";
    fs::create_directories(only);
    for (const char* tool : {"timeout", "mktemp", "rm"}) fs::create_symlink(fs::path("/usr/bin") / tool, only / tool);
    const std::string out = run("env -i PATH=" + shell_quote(bin.string() + ":" + only.string()) +
                                " STARTKIT_MIN_VERSION=" + shell_quote(c.min_version) + " /bin/sh " +
                                shell_quote(script.string()) + " 2>&1");
    const std::string version = c.version;
    const nlohmann::json expected = {
        {"status", c.status},
        {"message", std::string(c.status) == "ok"
                        ? "Node.js " + version
                        : "Node.js " + version + " 太旧，需要 " + c.min_version + " 或更新版本"},
        {"version", version},
        {"path", (bin / "node").string()}};
    EXPECT_EQ(nlohmann::json::parse(out, nullptr, false), expected)
        << c.node_says << " against " << c.min_version << ": " << out;
  }
}

// What the script gave, run as the Startkit's runner runs it: in a session of
// its own, whose process group is ended when the script ends.
struct ScriptRun {
  std::string out;
  bool timed_out = false;
};

ScriptRun run_as_the_runner_does(const fs::path& script, common::process::EnvMap env) {
  common::process::Command command("/bin/sh");
  command.arg(script.string()).env(std::move(env)).stderr_to(common::process::Stdio::Null);
  common::process::RunOptions options;
  // Well past the probe's own bound: only a script that waits on reaches it.
  options.time_limit = std::chrono::seconds(30);
  const auto ran = common::process::run(command, options);
  if (!ran) return {"could not start: " + ran.error().message(), false};
  return {ran->stdout_text, ran->timed_out};
}

// A probe that never answers, that floods its output, or that leaves
// something behind holds neither the scan nor an install run, and leaves
// nothing behind of its own. A node that never answers is broken past the
// probe's few seconds. One that writes without end is cut off after a few
// kilobytes (a version line needs a few dozen bytes), however long it goes
// on (the fake ignores SIGXFSZ and records how large its output grew), and
// the answer comes at once. Whatever the probe started in its process group
// ends with the script at the latest, a writer that goes on after the probe
// included. What it leaves in a session of its own (here holding the output
// open for minutes) is out of reach of any signal to a process group; the
// script answers without waiting for it, whatever the probe did: while it
// still runs. Nothing is left in the cache folder.
TEST(DetectNodeScript, ProbesThatHangFloodOrLeaveThingsBehindHoldNothingUp) {
  const nlohmann::json no_answer = {{"status", "broken"}, {"message", "Node.js 在 5 秒内没有回应版本查询"}};
  const nlohmann::json failed = {{"status", "broken"}, {"message", "Node.js 无法运行或没有报告版本"}};
  const nlohmann::json ok = {{"status", "ok"}, {"message", "Node.js 22.3.1"}, {"version", "22.3.1"}};
  struct HangCase {
    const char* name;
    bool leaves_a_holder;  // first leaves `sleep 300` in a session of its own, holding its output
    // {PID}: where it writes the pid of itself or of a process it leaves;
    // {SIZE}: where it writes how large its output grew; {WRITER}: a shell
    // under a name of this test's own. Null: korvane_testing's
    // kNodeWritesIntoEveryPipe, then it sleeps.
    const char* node_body;
    nlohmann::json expected;
  };
  const HangCase cases[] = {
      {"sleeps", false, "exec sleep 600", no_answer},
      {"leaves a child holding its output", false, "sleep 600 &\necho $! > {PID}\nsleep 600", no_answer},
      {"ignores TERM", false, "trap '' TERM\nsleep 600 &\necho $! > {PID}\nwhile :; do sleep 1; done", no_answer},
      {"answers, leaving a holder", true, "echo v22.3.1", ok},
      {"fails, leaving a holder", true, "echo v22.3.1\nexit 3", failed},
      {"never answers, leaving a holder", true, "echo $$ > {PID}\nexec sleep 600", no_answer},
      {"writes 32 MiB without a line end", false,
       "trap '' XFSZ\nhead -c 33554432 /dev/zero | tr '\\0' x\n/usr/bin/stat -L -c %s /proc/$$/fd/1 > {SIZE}", failed},
      {"floods its output", false, "echo $$ > {PID}\nexec /usr/bin/yes", failed},
      {"answers, leaving a writer in its process group", false,
       "{WRITER} -c 'trap \"\" XFSZ; sleep 0.5; while :; do echo x; sleep 0.05; done' &\necho $! > {PID}\n"
       "echo v22.3.1",
       ok},
      {"writes into every pipe it reaches, then sleeps", false, nullptr, no_answer},
  };
  struct Running {
    std::string label;
    fs::path holder;
    fs::path holder_pid;
    fs::path pid_file;
    fs::path writer;
    fs::path size_file;
    fs::path cache;
    nlohmann::json expected;
    std::future<ScriptRun> run;
  };
  std::vector<TempDir> dirs(std::size(cases) * 2);
  std::vector<Running> runs;
  std::size_t at = 0;
  // All at once: each that hangs takes the probe's bound.
  for (const char* platform : {"linux", "macos"}) {
    for (const auto& c : cases) {
      const TempDir& tmp = dirs[at++];
      const fs::path bin = tmp / "bin";
      const fs::path pid_file = tmp / "child.pid";
      const fs::path size_file = tmp / "output.size";
      const fs::path cache = tmp / "cache";
      fs::create_directories(cache);
      // The holder is `sleep`, the writer `sh`, each under a name of this
      // test's own.
      const fs::path holder = tmp / "holds-the-output";
      const fs::path holder_pid = tmp / "holder.pid";
      const fs::path writer = tmp / "writes-on";
      fs::create_symlink("/bin/sh", writer);
      std::string body = c.node_body != nullptr
                             ? std::string(c.node_body)
                             : std::string(korvane_testing::kNodeWritesIntoEveryPipe) + "echo $$ > {PID}\nexec sleep 600";
      for (const auto& [key, value] : {std::pair<std::string, fs::path>{"{PID}", pid_file},
                                       {"{SIZE}", size_file},
                                       {"{WRITER}", writer}}) {
        if (const auto p = body.find(key); p != std::string::npos) body.replace(p, key.size(), shell_quote(value.string()));
      }
      if (c.leaves_a_holder) {
        fs::create_symlink("/bin/sleep", holder);
        body = korvane_testing::leave_in_a_session_of_its_own(shell_quote(holder.string()), "300",
                                                              shell_quote(holder_pid.string())) +
               body;
      }
      korvane_testing::write_script(bin, "node", body);
      common::process::EnvMap env = {{"PATH", bin.string() + ":" + tools_dir(tmp).string()},
                                     {"STARTKIT_MIN_VERSION", "22.0.0"},
                                     {"STARTKIT_CAN_INSTALL", "true"},
                                     {"STARTKIT_CACHE_DIR", cache.string()}};
      nlohmann::json expected = c.expected;
      expected["path"] = (bin / "node").string();
      if (expected["status"] != "ok") expected["actions"] = {"install"};
      runs.push_back({std::string(platform) + " " + c.name, c.leaves_a_holder ? holder : fs::path(), holder_pid,
                      pid_file, writer, size_file, cache, std::move(expected),
                      std::async(std::launch::async, run_as_the_runner_does, kScripts / platform / "detect-node.sh",
                                 std::move(env))});
    }
  }
  for (auto& r : runs) {
    const ScriptRun ran = r.run.get();
    if (!r.holder.empty()) {
      const int holder = korvane_testing::read_pid(r.holder_pid);
      EXPECT_TRUE(korvane_testing::process_runs(holder, r.holder))
          << r.label << ": the answer came only once the holder had ended";
      korvane_testing::end_left_behind(holder, r.holder);
    }
    EXPECT_FALSE(ran.timed_out) << r.label << ": no answer within the runner's limit";
    EXPECT_EQ(nlohmann::json::parse(ran.out, nullptr, false), r.expected) << r.label << ": " << ran.out;
    if (fs::exists(r.pid_file)) {
      const int pid = korvane_testing::read_pid(r.pid_file);
      EXPECT_TRUE(korvane_testing::process_gone_within(pid))
          << r.label << ": the probe or something it started outlived the script";
      korvane_testing::end_left_behind(pid, r.writer);
    }
    if (fs::exists(r.size_file)) {
      EXPECT_LE(std::stoll(korvane_testing::read_file(r.size_file)), 4096) << r.label << ": the probe's output grew";
    }
    EXPECT_TRUE(korvane_testing::entries_of(r.cache).empty())
        << r.label << ": left in the cache folder: " << testing::PrintToString(korvane_testing::entries_of(r.cache));
  }
}

// The machine's own Node.js, probed as the runner runs the script: its
// version as it reports it.
TEST(DetectNodeScript, ReadsTheVersionOfTheMachinesNode) {
  const auto node = common::process::find_program("node");
  if (!node) GTEST_SKIP() << "no node on this machine's PATH";
  const auto says = common::process::run(common::process::Command(node->string()).arg("--version"));
  ASSERT_TRUE(says && says->status.success());
  std::string version = says->stdout_text.substr(0, says->stdout_text.find('\n'));
  if (!version.empty() && version[0] == 'v') version.erase(0, 1);
  TempDir tmp;
  const ScriptRun ran = run_as_the_runner_does(
      kScripts / "linux" / "detect-node.sh",
      {{"PATH", node->parent_path().string() + ":" + tools_dir(tmp).string()}, {"STARTKIT_MIN_VERSION", "1.0.0"}});
  EXPECT_EQ(nlohmann::json::parse(ran.out, nullptr, false),
            (nlohmann::json{{"status", "ok"},
                            {"message", "Node.js " + version},
                            {"version", version},
                            {"path", node->string()}}))
      << ran.out;
}

// The probe needs a file of its own for its output: without one (here, no
// mktemp to make it) the script says so rather than probing through a pipe.
TEST(DetectNodeScript, WithoutAPrivateFolderTheNodeIsNotProbed) {
  for (const char* platform : {"linux", "macos"}) {
    TempDir tmp;
    const fs::path bin = tmp / "bin";
    korvane_testing::write_script(bin, "node", ": > " + shell_quote((tmp / "probed").string()) + "\necho v22.3.1");
    const fs::path only = tmp / "only";
    fs::create_directories(only);
    fs::create_symlink("/usr/bin/timeout", only / "timeout");
    const std::string out = run("env -i PATH=" + shell_quote(bin.string() + ":" + only.string()) + " /bin/sh " +
                                shell_quote((kScripts / platform / "detect-node.sh").string()) + " 2>/dev/null");
    EXPECT_EQ(nlohmann::json::parse(out, nullptr, false),
              (nlohmann::json{{"status", "error"},
                              {"message", "无法检测 Node.js：没有可以写入的临时文件夹"},
                              {"path", (bin / "node").string()}}))
        << platform << ": " << out;
    EXPECT_FALSE(fs::exists(tmp / "probed")) << platform;
  }
}

TEST(DetectNodeScript, PassesShellcheck) {
  if (run("command -v shellcheck").empty()) GTEST_SKIP() << "shellcheck is not installed";
  for (const char* platform : {"linux", "macos"}) {
    const fs::path script = kScripts / platform / "detect-node.sh";
    const std::string out = run("shellcheck -s sh " + shell_quote(script.string()) + " 2>&1; echo rc=$?");
    EXPECT_EQ(out, "rc=0\n") << script;
  }
}

}  // namespace
