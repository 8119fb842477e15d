// The Node.js detect scripts run under `sh` with a fake `node` on PATH.
#include "testing/desktop/startkit_fixture.hpp"
#include "testing/fixtures.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <string>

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

TEST(DetectNodeScript, PassesShellcheck) {
  if (run("command -v shellcheck").empty()) GTEST_SKIP() << "shellcheck is not installed";
  for (const char* platform : {"linux", "macos"}) {
    const fs::path script = kScripts / platform / "detect-node.sh";
    const std::string out = run("shellcheck -s sh " + shell_quote(script.string()) + " 2>&1; echo rc=$?");
    EXPECT_EQ(out, "rc=0\n") << script;
  }
}

}  // namespace
