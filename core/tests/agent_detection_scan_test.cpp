// Whole detection scans on a fake machine: a temporary HOME, a fake login
// shell and fake package managers that print their folders, and copies of
// the tool that answer their version probe on standard output, on standard
// error, or not in time.
#include "agent_detection/scan.hpp"
#include "agent_detection/snapshot.hpp"

#include "testing/fixtures.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace {

namespace ad = common::agent_detection;
namespace fs = std::filesystem;
using korvane_testing::write_script;
using std::nullopt;
using namespace std::chrono_literals;

// True once no process with this id exists any more (not even a zombie).
bool gone_within(int pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!fs::exists("/proc/" + std::to_string(pid))) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

void link(const fs::path& target, const fs::path& at) {
  fs::create_directories(at.parent_path());
  fs::create_symlink(target, at);
}

std::string resolved(const fs::path& p) { return fs::canonical(p).native(); }


// A temporary HOME, a bin folder first on PATH and a login shell in it.
class Machine : public ::testing::Test {
 protected:
  korvane_testing::TempDir dir{"korvane-machine"};
  fs::path home = dir / "home";
  fs::path bin = dir / "bin";
  korvane_testing::ScopedEnv env_home{"HOME", home.native()};
  korvane_testing::ScopedEnv env_path{"PATH", bin.native() + ":/usr/bin:/bin"};
  korvane_testing::ScopedEnv env_shell{"SHELL", (bin / "fakeshell").native()};
};

class FakeMachine : public Machine {
 protected:
  void SetUp() override {
    // The shell itself needs sh and sleep; the tool's name is unique, so the
    // real system folders searched by the scan hold no copy of it.
    write_script(bin, "fakeshell",
                 "echo 'Welcome to fakeshell 1.0'\n"
                 "echo 'kvcodex is great'\n"
                 "PATH='" + (home / ".korvane/plugins/node_modules/.bin").native() + ":" + (home / ".local/bin").native() +
                     ":/usr/bin:/bin'\n"
                 "export PATH\n"
                 "[ \"$1\" = -lic ] || exit 3\n"
                 "exec /bin/sh -c \"$2\"\n");
    write_script(bin, "npm",
                 "case \"$1\" in\n"
                 "  prefix) echo '" + (home / ".local").native() + "' ;;\n"
                 "  root) sleep 3; echo '" + (home / ".local/lib/node_modules").native() + "' ;;\n"
                 "esac\n");
    write_script(bin, "bun", "echo '" + (home / ".bun/bin").native() + "'\n");
    write_script(bin, "pnpm", "echo; echo '  " + (dir / "pnpm-home").native() + "  '\nexit 1\n");
    write_script(bin, "yarn", "echo '" + (dir / "yarn/bin").native() + "'\n");
    write_script(bin, "brew", "printf '%s\\r\\n' '" + (dir / "brew").native() + "'\n");

    // Copy in the data directory, listed first on the login PATH.
    write_script(home / ".korvane/plugins/node_modules/.bin", "kvcodex", "echo 'kvcodex 0.1.0'\n");
    // npm global under the prefix ~/.local: answers on standard error only, and fails.
    write_script(home / ".local/lib/node_modules/@openai/codex/bin", "kvcodex.js",
                 "echo '  kvcodex 0.2.0 (stderr)  ' >&2\nexit 1\n");
    link(home / ".local/lib/node_modules/@openai/codex/bin/kvcodex.js", home / ".local/bin/kvcodex");
    // Bun global, reached through two links (bun's folder and pnpm's); prints nothing.
    write_script(home / ".bun/install/global/node_modules/@openai/codex", "kvcodex.js", "exit 0\n");
    link(home / ".bun/install/global/node_modules/@openai/codex/kvcodex.js", home / ".bun/bin/kvcodex");
    link(home / ".bun/install/global/node_modules/@openai/codex/kvcodex.js", dir / "pnpm-home/kvcodex");
    // A copy that does not answer within the (shortened) limit.
    write_script(dir / "yarn/bin", "kvcodex",
                 "echo $$ > '" + (dir / "slow.pid").native() + "'\nsleep 1\necho 'too late'\n");
    // A Homebrew formula.
    write_script(dir / "brew/Cellar/kvcodex/1.0/bin", "kvcodex", "echo\necho 'kvcodex 1.0.0 (brew)'\n");
    link(dir / "brew/Cellar/kvcodex/1.0/bin/kvcodex", dir / "brew/bin/kvcodex");
    // The tool inside the Codex desktop app.
    write_script(home / "Applications/Codex.app/Contents/Resources", "codex", "echo 'codex-app 3.0'\n");
    // A native install: launcher in ~/.local/bin linked into ~/.local/share.
    write_script(home / ".local/share/kvclaude/versions", "2.0.0", "echo '2.0.0 (Claude Code)'\n");
    link(home / ".local/share/kvclaude/versions/2.0.0", home / ".local/bin/kvclaude");
  }

  ad::AgentCandidate expect(const fs::path& path, std::optional<std::string> version, std::string source,
                            std::string label, std::uint32_t rank, bool user_default,
                            std::optional<std::string> package) {
    return {path.native(), resolved(path), std::move(version), std::move(source), std::move(label),
            rank, user_default, std::move(package)};
  }

  ad::AgentDetection scan(std::string id, std::string program) {
    ad::AgentCommandSpec spec;
    spec.program = std::move(program);
    spec.sources["npm_global"] = {"npm global", "@openai/codex"};
    spec.sources["bun_global"] = {"Bun global", "@openai/codex"};
    ad::ScanOptions options;
    options.limits = {5s, 500ms, 300ms};
    return common::runtime::block_on(ad::scan_agent(std::move(id), std::move(spec), options));
  }

};

TEST_F(FakeMachine, FindsClassifiesProbesAndRanksEveryCopy) {
  const auto d = scan("codex", "kvcodex");

  const auto npm = expect(home / ".local/bin/kvcodex", "kvcodex 0.2.0 (stderr)", "npm_global", "npm global", 1,
                          false, "@openai/codex");
  const auto brew = expect(dir / "brew/bin/kvcodex", "kvcodex 1.0.0 (brew)", "homebrew_formula", "PATH", 1004,
                           false, nullopt);
  const auto bun = expect(home / ".bun/bin/kvcodex", nullopt, "bun_global", "Bun global", 2002, false,
                          "@openai/codex");
  const auto slow = expect(dir / "yarn/bin/kvcodex", nullopt, "path", "PATH", 4003, false, nullopt);
  const auto managed = expect(home / ".korvane/plugins/node_modules/.bin/kvcodex", "kvcodex 0.1.0", "npm_managed",
                              "Korvane npm", 10000, true, "@openai/codex");
  const auto app = expect(home / "Applications/Codex.app/Contents/Resources/codex", "codex-app 3.0", "app_bundled",
                          "Bundled app", 20005, false, nullopt);

  EXPECT_EQ(d.candidates, (std::vector<ad::AgentCandidate>{npm, brew, bun, slow, managed, app}));
  EXPECT_EQ(d.default_candidate, npm);
  EXPECT_EQ(d.system_selected, npm);
  EXPECT_EQ(d.selected, nullopt);

  // The probe that passed its limit was abandoned, then reaped: no zombie stays.
  const int slow_pid = std::stoi(korvane_testing::read_file(dir / "slow.pid"));
  EXPECT_TRUE(gone_within(slow_pid, 5s));
}

TEST_F(FakeMachine, NativeLauncherOnPathIsTheUserDefault) {
  const auto d = scan("claude", "kvclaude");  // only "codex" looks inside the Codex app
  const auto native = expect(home / ".local/bin/kvclaude", "2.0.0 (Claude Code)", "native", "PATH", 0, true,
                             nullopt);
  EXPECT_EQ(d.candidates, std::vector<ad::AgentCandidate>{native});
  EXPECT_EQ(d.default_candidate, native);
}

TEST_F(FakeMachine, WithoutALoginShellNoCopyIsTheUserDefault) {
  korvane_testing::ScopedEnv empty_shell("SHELL", "");
  const auto d = scan("codex", "kvcodex");
  std::vector<std::pair<std::string, std::uint32_t>> order;
  for (const auto& c : d.candidates) {
    EXPECT_FALSE(c.is_user_default) << c.path;
    order.emplace_back(c.path, c.rank);
  }
  EXPECT_EQ(order, (std::vector<std::pair<std::string, std::uint32_t>>{
                       {(dir / "brew/bin/kvcodex").native(), 1003},
                       {(home / ".local/bin/kvcodex").native(), 2000},
                       {(home / ".bun/bin/kvcodex").native(), 2001},
                       {(dir / "yarn/bin/kvcodex").native(), 4002},
                       {(home / ".korvane/plugins/node_modules/.bin/kvcodex").native(), 10004},
                       {(home / "Applications/Codex.app/Contents/Resources/codex").native(), 20005},
                   }));
}

TEST_F(FakeMachine, WindowsPathHitsComeFromWhere) {
  write_script(bin, "where.exe",
               "[ $# -eq 1 ] || exit 2\n"
               "printf '%s\\r\\n' \"C:\\\\Users\\\\u\\\\AppData\\\\Roaming\\\\npm\\\\$1.cmd\" "
               "\"C:\\\\Program Files\\\\$1\\\\$1.exe\"\n");
  ad::ScanOptions windows;
  windows.platform = common::Platform::Windows;
  EXPECT_EQ(ad::blocking::user_shell_paths("kv codex", windows),
            (std::vector<fs::path>{"C:\\Users\\u\\AppData\\Roaming\\npm\\kv codex.cmd",
                                   "C:\\Program Files\\kv codex\\kv codex.exe"}));
}

TEST_F(FakeMachine, NothingInstalledGivesAnEmptyDetection) {
  const auto d = scan("gemini", "kv-not-installed");
  EXPECT_EQ(d, ad::AgentDetection{});
}

// The built-in catalogs' own agents, so the real system folders must not
// hold copies of them.
bool system_has_real_copies() {
  for (const char* dir : {"/opt/homebrew/bin", "/usr/local/bin", "/opt/homebrew/sbin", "/usr/bin"}) {
    for (const char* tool : {"claude", "codex"}) {
      if (fs::exists(fs::path(dir) / tool)) return true;
    }
  }
  return fs::exists("/Applications/Codex.app");
}

class CatalogMachine : public Machine {
 protected:
  void SetUp() override {
    if (system_has_real_copies()) GTEST_SKIP() << "this machine has claude or codex installed";
    write_script(bin, "fakeshell",
                 "PATH='" + (home / ".local/bin").native() + ":/usr/bin:/bin'\nexport PATH\nexec /bin/sh -c \"$2\"\n");
    for (const char* tool : {"npm", "bun", "pnpm", "yarn", "brew"}) write_script(bin, tool, "exit 0\n");
    write_script(home / ".local/share/claude/versions", "2.0.0", "echo '2.0.0 (Claude Code)'\n");
    link(home / ".local/share/claude/versions/2.0.0", home / ".local/bin/claude");
  }
  void install_codex() {
    write_script(home / ".npm-global/lib/node_modules/@openai/codex/bin", "codex.js", "echo 'codex-cli 0.5.0'\n");
    link(home / ".npm-global/lib/node_modules/@openai/codex/bin/codex.js", home / ".npm-global/bin/codex");
  }
  std::string rescan() {
    auto json = common::runtime::block_on(ad::rescan_agent_entries());
    EXPECT_TRUE(json) << json.error().full();
    return json ? common::record::dump(*json) : "";
  }
  std::string claude_json() {
    const std::string c = R"J({"path":")J" + (home / ".local/bin/claude").native() + R"J(","realpath":")J" +
                          resolved(home / ".local/bin/claude") +
                          R"J(","version":"2.0.0 (Claude Code)","source":"native","sourceLabel":"PATH","rank":0,)J"
                          R"J("isUserDefault":true})J";
    return R"J({"default":)J" + c + R"J(,"systemSelected":)J" + c + R"J(,"candidates":[)J" + c + "]}";
  }
  // The document with its scan time replaced by 0, after checking it.
  std::string without_time(std::string json, std::uint64_t before, std::uint64_t after) {
    const std::string key = "\"scannedAtUnixMs\":";
    const auto at = json.find(key);
    if (at == std::string::npos) return json;
    const auto start = at + key.size();
    const auto end = json.find(',', start);
    const auto ms = std::stoull(json.substr(start, end - start));
    EXPECT_GE(ms, before);
    EXPECT_LE(ms, after);
    return json.replace(start, end - start, "0");
  }

};

TEST_F(CatalogMachine, RescanAnswersTheCompactDocumentInIdOrder) {
  install_codex();
  const auto before = ad::now_unix_ms();
  const std::string json = rescan();
  const auto after = ad::now_unix_ms();
  const std::string codex = R"J({"path":")J" + (home / ".npm-global/bin/codex").native() + R"J(","realpath":")J" +
                            resolved(home / ".npm-global/bin/codex") +
                            R"J(","version":"codex-cli 0.5.0","source":"npm_global","sourceLabel":"npm global",)J"
                            R"J("rank":2000,"isUserDefault":false,"package":"@openai/codex"})J";
  EXPECT_EQ(without_time(json, before, after),
            R"J({"schemaVersion":1,"platform":"linux","scannedAtUnixMs":0,"agents":{"claude":)J" + claude_json() +
                R"J(,"codex":{"default":)J" + codex + R"J(,"systemSelected":)J" + codex + R"J(,"candidates":[)J" +
                codex + "]}}}");
}

TEST_F(CatalogMachine, AnAgentWithoutCopiesIsListedEmpty) {
  const auto before = ad::now_unix_ms();
  const std::string json = rescan();
  EXPECT_EQ(without_time(json, before, ad::now_unix_ms()),
            R"J({"schemaVersion":1,"platform":"linux","scannedAtUnixMs":0,"agents":{"claude":)J" + claude_json() +
                R"J(,"codex":{"default":null,"systemSelected":null,"candidates":[]}}})J");
  auto by_id = common::runtime::block_on(ad::scan_agent_by_id("codex"));
  ASSERT_TRUE(by_id);
  EXPECT_EQ(*by_id, ad::AgentDetection{});
  auto unknown = common::runtime::block_on(ad::scan_agent_by_id("nope"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "agent 'nope' not found");
}

class ConfiguredExecutable : public ::testing::Test {
 protected:
  void prefs(std::string_view json) { korvane_testing::write_file(home / ".korvane/agents.json", json); }
  void snapshot(const ad::AgentDetectionFile& file) {
    korvane_testing::write_file(home / ".korvane/agents.detected.json",
                                common::record::dump(ad::detection_file_to_json(file)));
  }
  std::optional<ad::AgentCandidate> configured(std::string id) {
    return common::runtime::block_on(ad::configured_candidate_with_version(std::move(id)));
  }
  int probes() {
    std::ifstream in(dir / "probes.log");
    return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
  }

  korvane_testing::TempDir dir{"korvane-configured"};
  fs::path home = dir / "home";
  korvane_testing::ScopedEnv env_home{"HOME", home.native()};
  fs::path tool = write_script(dir / "tools", "codex",
                               "echo \"$1\" >> '" + (dir / "probes.log").native() + "'\necho 'codex-cli 9.0.0'\n");
};

TEST_F(ConfiguredExecutable, ProbesAManualPathOnceWithTheVersionArgument) {
  EXPECT_EQ(configured("codex"), nullopt);  // no preferences at all
  prefs(R"({"agents":{"codex":{"executablePath":")" + tool.native() + R"("}}})");
  EXPECT_EQ(configured("codex"),
            (ad::AgentCandidate{tool.native(), resolved(tool), "codex-cli 9.0.0", "manual_path", "Manual path", 0,
                                true, nullopt}));
  EXPECT_EQ(probes(), 1);
  EXPECT_EQ(korvane_testing::read_file(dir / "probes.log"), "--version\n");
}

TEST_F(ConfiguredExecutable, StoredVersionOrSnapshotCandidateNeedsNoProbe) {
  prefs(R"J({"agents":{"codex":{"executable":{"path":")J" + tool.native() +
        R"J(","version":"1.0 (stored)","source":"npm_global","sourceLabel":"npm global","rank":5}}}})J");
  EXPECT_EQ(configured("codex"), (ad::AgentCandidate{tool.native(), resolved(tool), "1.0 (stored)", "npm_global",
                                                     "npm global", 5, true, nullopt}));

  const ad::AgentCandidate listed{"/elsewhere/codex", resolved(tool), "0.1 (snapshot)", "path", "PATH", 4001, false,
                                  nullopt};
  ad::AgentDetection d;
  d.candidates = {listed};
  snapshot({1, "linux", 0, {{"codex", d}}});
  EXPECT_EQ(configured("codex"), listed);  // exactly as stored
  EXPECT_EQ(probes(), 0);
}

TEST_F(ConfiguredExecutable, PathsThatAreNotFilesAndUnknownAgentsGiveNothing) {
  fs::create_directories(dir / "folder");
  ad::AgentDetection d;
  d.candidates = {{(dir / "folder").native(), resolved(dir / "folder"), "1", "path", "PATH", 0, false, nullopt}};
  snapshot({1, "linux", 0, {{"codex", d}}});
  const struct {
    const char* id;
    std::string path;
  } cases[] = {
      {"codex", (dir / "folder").native()},   // a directory, even though the snapshot lists it
      {"codex", (dir / "missing").native()},  // no such file
      {"nope", tool.native()},                // no catalog knows the agent: no version probe possible
  };
  for (const auto& c : cases) {
    prefs(std::string(R"({"agents":{")") + c.id + R"(":{"executablePath":")" + c.path + R"("}}})");
    EXPECT_EQ(configured(c.id), nullopt) << c.id << " " << c.path;
  }
  EXPECT_EQ(probes(), 0);
}

TEST_F(ConfiguredExecutable, StartkitCandidateFromTheSnapshot) {
  const ad::AgentCandidate system{"/usr/bin/codex", nullopt, nullopt, "path", "PATH", 4000, false, nullopt};
  const ad::AgentCandidate managed{"/m/codex", nullopt, nullopt, "npm_managed", "Korvane npm", 10001, false, nullopt};
  ad::AgentDetection d;
  d.default_candidate = system;
  d.system_selected = system;
  d.candidates = {system, managed};
  EXPECT_EQ(ad::startkit_candidate_for_mode("codex", "managed"), nullopt);  // no snapshot
  snapshot({1, "macos", 0, {{"codex", d}, {"claude-desktop", d}}});
  EXPECT_EQ(ad::startkit_candidate_for_mode("codex", "managed"), managed);
  EXPECT_EQ(ad::startkit_candidate_for_mode("codex", "system"), system);
  EXPECT_EQ(ad::startkit_candidate_for_mode("codex", "Managed"), system);
  EXPECT_EQ(ad::startkit_candidate_for_mode("claude-desktop", "managed"), nullopt);  // no npm package
  EXPECT_EQ(ad::startkit_candidate_for_mode("claude", "system"), nullopt);           // not in the snapshot
}

}  // namespace
