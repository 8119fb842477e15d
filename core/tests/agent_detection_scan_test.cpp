// Whole detection scans on a fake machine: a temporary HOME, a fake login
// shell and fake package managers that print their folders, and copies of
// the tool that answer their version probe on standard output, on standard
// error, or not in time.
#include "agent_detection/scan.hpp"
#include "agent_detection/snapshot.hpp"

#include "process/command.hpp"
#include "runtime/task_set.hpp"
#include "runtime/time_limit.hpp"
#include "testing/fixtures.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <functional>
#include <sstream>
#include <thread>

namespace {

namespace ad = common::agent_detection;
namespace fs = std::filesystem;
using korvane_testing::wait_until_reaped;
using korvane_testing::write_script;
using std::nullopt;
using namespace std::chrono_literals;


// Complete lines in a file the test's scripts append to (0 while it does not exist).
int lines_in(const fs::path& file) {
  std::ifstream in(file);
  return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

void link(const fs::path& target, const fs::path& at) {
  fs::create_directories(at.parent_path());
  fs::create_symlink(target, at);
}

std::string resolved(const fs::path& p) { return fs::canonical(p).native(); }

// The candidate a scan should give for the copy at `path`.
ad::AgentCandidate candidate(const fs::path& path, std::optional<std::string> version, std::string source,
                             std::string label, std::uint32_t rank, bool user_default,
                             std::optional<std::string> package) {
  return {path.native(), resolved(path), std::move(version), std::move(source), std::move(label),
          rank, user_default, std::move(package)};
}


// A temporary HOME, a bin folder first on PATH and a login shell in it.
class Machine : public ::testing::Test {
 protected:
  korvane_testing::TempDir dir{"korvane-machine"};
  fs::path home = dir / "home";
  fs::path bin = dir / "bin";
  korvane_testing::ScopedEnv env_home{"HOME", home.native()};
  korvane_testing::ScopedEnv env_path{"PATH", bin.native() + ":/usr/bin:/bin"};
  korvane_testing::ScopedEnv env_shell{"SHELL", (bin / "fakeshell").native()};

  // A scan may hand back its answer while a query it no longer needs still
  // runs on a thread of its own (a bounded npm, a probe past its limit):
  // the test waits for it before the environment above is put back, which
  // that thread reads when it starts a child.
  void TearDown() override { EXPECT_TRUE(korvane_testing::wait_for_blocking_calls(30s)); }
};

// Shortened limits: far above what a quick answer takes on a loaded machine,
// far below what the fixtures that must not answer in time (npm root, the
// slow copy) take.
const ad::ProbeLimits kShortLimits{10s, 2s, 2s};

class FakeMachine : public Machine {
 protected:
  void SetUp() override {
    // The shell itself needs sh and sleep; the tool's name is unique, so the
    // real system folders searched by the scan hold no copy of it.
    write_script(bin, "fakeshell",
                 "echo 'Welcome to fakeshell 1.0'\n"
                 "echo 'kvcodex is great'\n"
                 // Tips naming real copies inside a sentence are no PATH hits.
                 "echo 'Welcome! tip: run " + (home / ".local/bin/kvcodex").native() + "'\n"
                 "echo 'Welcome! tip: run " + (home / ".local/bin/kvclaude").native() + "'\n"
                 "PATH='" + (home / ".korvane/plugins/node_modules/.bin").native() + ":" + (home / ".local/bin").native() +
                     ":/usr/bin:/bin'\n"
                 "export PATH\n"
                 "[ \"$1\" = -lic ] || exit 3\n"
                 "exec /bin/sh -c \"$2\"\n");
    write_script(bin, "npm",
                 "case \"$1\" in\n"
                 "  prefix) echo '" + (home / ".local").native() + "' ;;\n"
                 "  root) sleep 30; echo '" + (home / ".local/lib/node_modules").native() + "' ;;\n"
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
                 "echo $$ > '" + (dir / "slow.pid").native() + "'\nsleep 30\necho 'too late'\n");
    // A Homebrew formula.
    write_script(dir / "brew/Cellar/kvcodex/1.0/bin", "kvcodex", "echo\necho 'kvcodex 1.0.0 (brew)'\n");
    link(dir / "brew/Cellar/kvcodex/1.0/bin/kvcodex", dir / "brew/bin/kvcodex");
    // The tool inside the Codex desktop app.
    write_script(home / "Applications/Codex.app/Contents/Resources", "codex", "echo 'codex-app 3.0'\n");
    // A native install: launcher in ~/.local/bin linked into ~/.local/share.
    write_script(home / ".local/share/kvclaude/versions", "2.0.0", "echo '2.0.0 (Claude Code)'\n");
    link(home / ".local/share/kvclaude/versions/2.0.0", home / ".local/bin/kvclaude");
  }

  ad::AgentDetection scan(std::string id, std::string program) {
    ad::AgentCommandSpec spec;
    spec.program = std::move(program);
    spec.sources["npm_global"] = {"npm global", "@openai/codex"};
    spec.sources["bun_global"] = {"Bun global", "@openai/codex"};
    ad::ScanOptions options;
    options.limits = kShortLimits;
    return common::runtime::block_on(ad::scan_agent(std::move(id), std::move(spec), options));
  }
};

TEST_F(FakeMachine, FindsClassifiesProbesAndRanksEveryCopy) {
  const auto d = scan("codex", "kvcodex");

  const auto npm = candidate(home / ".local/bin/kvcodex", "kvcodex 0.2.0 (stderr)", "npm_global", "npm global", 1,
                          false, "@openai/codex");
  const auto brew = candidate(dir / "brew/bin/kvcodex", "kvcodex 1.0.0 (brew)", "homebrew_formula", "PATH", 1004,
                           false, nullopt);
  const auto bun = candidate(home / ".bun/bin/kvcodex", nullopt, "bun_global", "Bun global", 2002, false,
                          "@openai/codex");
  const auto slow = candidate(dir / "yarn/bin/kvcodex", nullopt, "path", "PATH", 4003, false, nullopt);
  const auto managed = candidate(home / ".korvane/plugins/node_modules/.bin/kvcodex", "kvcodex 0.1.0", "npm_managed",
                              "Korvane npm", 10000, true, "@openai/codex");
  const auto app = candidate(home / "Applications/Codex.app/Contents/Resources/codex", "codex-app 3.0", "app_bundled",
                          "Bundled app", 20005, false, nullopt);

  EXPECT_EQ(d.candidates, (std::vector<ad::AgentCandidate>{npm, brew, bun, slow, managed, app}));
  EXPECT_EQ(d.default_candidate, npm);
  EXPECT_EQ(d.system_selected, npm);
  EXPECT_EQ(d.selected, nullopt);

  // The probe that passed its limit was abandoned, then reaped: no zombie stays.
  const int slow_pid = std::stoi(korvane_testing::read_file(dir / "slow.pid"));
  EXPECT_TRUE(wait_until_reaped(slow_pid, 5s));
}

TEST_F(FakeMachine, NativeLauncherOnPathIsTheUserDefault) {
  const auto d = scan("claude", "kvclaude");  // only "codex" looks inside the Codex app
  const auto native = candidate(home / ".local/bin/kvclaude", "2.0.0 (Claude Code)", "native", "PATH", 0, true,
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

TEST_F(FakeMachine, ConcurrentScanGivesExactlyTheOneAtATimeResult) {
  for (const auto& [id, program] : std::vector<std::pair<std::string, std::string>>{
           {"codex", "kvcodex"}, {"claude", "kvclaude"}, {"gemini", "kv-not-installed"}}) {
    ad::AgentCommandSpec spec;
    spec.program = program;
    spec.sources["npm_global"] = {"npm global", "@openai/codex"};
    spec.sources["bun_global"] = {"Bun global", "@openai/codex"};
    ad::ScanOptions options;
    options.limits = kShortLimits;
    const auto sequential = ad::blocking::scan_agent(id, spec, options);
    const auto concurrent = common::runtime::block_on(ad::scan_agent(id, spec, options));
    EXPECT_EQ(concurrent, sequential) << id;
  }
}

TEST_F(FakeMachine, NothingInstalledGivesAnEmptyDetection) {
  const auto d = scan("gemini", "kv-not-installed");
  EXPECT_EQ(d, ad::AgentDetection{});
}

// The working directory for as long as the value lives.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() {
    std::error_code ec;
    fs::current_path(saved_, ec);
  }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  fs::path saved_;
};

// A Linux machine as it is: a login shell whose PATH the test sets, package
// managers that print nothing unless a test gives them a folder, and copies
// of the tool that the test puts where real installers put them.
class LinuxMachine : public Machine {
 protected:
  void SetUp() override {
    login_path((home / ".local/bin").native());
    for (const char* tool : {"npm", "bun", "pnpm", "yarn", "brew"}) write_script(bin, tool, "exit 0\n");
  }
  // The PATH the login shell's start-up files set (":" separated, as given).
  void login_path(const std::string& path) {
    write_script(bin, "fakeshell",
                 startup_files_ + "PATH='" + path + ":/usr/bin:/bin'\nexport PATH\nexec /bin/sh -c \"$2\"\n");
  }
  // What the login shell's start-up files run before PATH is set (for the
  // next login_path).
  std::string startup_files_;
  // `count` copies of the tool, each in a folder of its own, listed on the
  // login PATH in that order ahead of `after`; `script(i)` is the i-th
  // copy's script. Gives the copies' paths.
  std::vector<std::string> copies_on_login_path(int count, const std::function<std::string(int)>& script,
                                                const std::string& after = "/nowhere") {
    std::vector<std::string> copies;
    std::string path;
    for (int i = 0; i < count; ++i) {
      const fs::path folder = dir / ("copy" + std::to_string(i));
      copies.push_back(write_script(folder, "kvcodex", script(i)).native());
      path += folder.native() + ":";
    }
    login_path(path + after);
    return copies;
  }
  // What a package manager prints, whatever it is asked.
  void prints(const char* tool, const fs::path& folder) { write_script(bin, tool, "echo '" + folder.native() + "'\n"); }
  void npm_prefix(const fs::path& prefix) {
    write_script(bin, "npm",
                 "case \"$1\" in\n"
                 "  prefix) echo '" + prefix.native() + "' ;;\n"
                 "  root) echo '" + (prefix / "lib/node_modules").native() + "' ;;\n"
                 "esac\n");
  }
  // An npm global install below `prefix`: the package's script and its link in bin.
  fs::path npm_global(const fs::path& prefix, const std::string& program, const std::string& version) {
    const fs::path script = write_script(prefix / "lib/node_modules/@openai/codex/bin", program + ".js",
                                         "echo '" + version + "'\n");
    link(script, prefix / "bin" / program);
    return prefix / "bin" / program;
  }

  ad::AgentDetection scan(std::string program, common::Platform platform) {
    ad::AgentCommandSpec spec;
    spec.program = std::move(program);
    spec.sources["npm_global"] = {std::nullopt, "@openai/codex"};
    ad::ScanOptions options;
    options.platform = platform;
    options.limits = {5s, 2s, 2s};
    return common::runtime::block_on(ad::scan_agent("codex", std::move(spec), options));
  }
};

TEST_F(LinuxMachine, PnpmGlobalUnderLocalShareIsPnpmsNotNative) {
  // pnpm's global entries on Linux are small scripts in ~/.local/share/pnpm.
  const fs::path copy = write_script(home / ".local/share/pnpm", "kvpnpm", "echo 'kvpnpm 1.2.3'\n");
  const auto found = candidate(copy, "kvpnpm 1.2.3", "path", "PATH", 4000, false, nullopt);
  // A fixed folder on Linux, even while pnpm itself prints nothing.
  EXPECT_EQ(scan("kvpnpm", common::Platform::Linux).candidates, std::vector<ad::AgentCandidate>{found});
  EXPECT_TRUE(scan("kvpnpm", common::Platform::MacOS).candidates.empty());  // macOS's is ~/Library/pnpm

  prints("pnpm", home / ".local/share/pnpm");
  EXPECT_EQ(scan("kvpnpm", common::Platform::Linux).default_candidate, found);
  // The macOS rules read any .local/share target as a native install.
  EXPECT_EQ(scan("kvpnpm", common::Platform::MacOS).default_candidate,
            candidate(copy, "kvpnpm 1.2.3", "native", "PATH", 3000, false, nullopt));
  // On the user's PATH it is the user's default.
  login_path((home / ".local/share/pnpm").native());
  EXPECT_EQ(scan("kvpnpm", common::Platform::Linux).default_candidate,
            candidate(copy, "kvpnpm 1.2.3", "path", "PATH", 0, true, nullopt));
}

TEST_F(LinuxMachine, NpmGlobalBelowTheUsersLinuxbrew) {
  const fs::path copy = npm_global(home / ".linuxbrew", "kvcodex", "kvcodex 0.7.0");
  npm_prefix(home / ".linuxbrew");
  const struct {
    common::Platform platform;
    const char* label;
    std::uint32_t rank;
  } cases[] = {
      {common::Platform::Linux, "npm global (Homebrew prefix)", 1000},
      {common::Platform::MacOS, "npm global", 2000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scan("kvcodex", c.platform).candidates,
              std::vector<ad::AgentCandidate>{
                  candidate(copy, "kvcodex 0.7.0", "npm_global", c.label, c.rank, false, "@openai/codex")})
        << common::platform_name(c.platform);
  }
}

TEST_F(LinuxMachine, ProbesFinishingInReverseKeepTheGatheringOrder) {
  // Copies on the PATH whose version probes finish last-first.
  constexpr int kCopies = 10;
  const auto listed = copies_on_login_path(
      kCopies,
      [](int i) {
        return "sleep " + std::to_string((40 + 30 * (kCopies - i)) / 1000.0) + "\necho 'kvcodex 1." +
               std::to_string(i) + "'\n";
      },
      (home / ".local/bin").native());
  ad::AgentCommandSpec spec;
  spec.program = "kvcodex";
  ad::ScanOptions options;
  options.limits = {5s, 2s, 5s};
  const auto sequential = ad::blocking::scan_agent("codex", spec, options);
  const auto concurrent = common::runtime::block_on(ad::scan_agent("codex", spec, options));
  EXPECT_EQ(concurrent, sequential);
  std::vector<std::string> order;
  for (const auto& c : concurrent.candidates) order.push_back(c.path);
  EXPECT_EQ(order, listed);
  ASSERT_EQ(concurrent.candidates.size(), static_cast<std::size_t>(kCopies));
  EXPECT_EQ(concurrent.candidates.back().version, "kvcodex 1.9");
}

TEST_F(LinuxMachine, AtMostSixteenProcessesAtOnce) {
  constexpr int kCopies = 40;
  copies_on_login_path(kCopies, [](int i) { return "sleep 0.2\necho 'kvcodex " + std::to_string(i) + "'\n"; });
  ad::AgentCommandSpec spec;
  spec.program = "kvcodex";
  ad::ScanOptions options;
  options.limits = {5s, 2s, 10s};
  const auto machine = ad::MachineScan::create(options);
  const auto d = common::runtime::block_on(ad::scan_agent("codex", spec, machine));
  ASSERT_EQ(d.candidates.size(), static_cast<std::size_t>(kCopies));
  for (int i = 0; i < kCopies; ++i) EXPECT_EQ(d.candidates[i].version, "kvcodex " + std::to_string(i));
  EXPECT_EQ(machine->most_processes_at_once(), ad::MachineScan::kMaxProcesses);
}

// The parent and the start time of process `pid`, read from /proc; nothing
// once it has gone (not even a zombie).
std::optional<std::pair<int, unsigned long long>> parent_and_start(const std::string& pid) {
  std::string stat;
  try {  // a process that has just gone fails the read
    std::ifstream in("/proc/" + pid + "/stat");
    stat.assign(std::istreambuf_iterator<char>(in), {});
  } catch (const std::exception&) {
    return nullopt;
  }
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return nullopt;
  // After the name: the state (field 3), the parent (4), ..., the start time (22).
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  int ppid = 0;
  rest >> field >> ppid;
  for (int i = 5; i < 22 && rest >> field; ++i) {
  }
  unsigned long long start = 0;
  if (!(rest >> start)) return nullopt;
  return std::make_pair(ppid, start);
}

// How many processes have this test as their parent (zombies included) at
// one moment: every probe and query child exists from taking its slot until
// it has been reaped. One pass over /proc is no snapshot: it reads each
// process at another moment, and a pass slowed down by a loaded machine (a
// few hundred milliseconds under ThreadSanitizer) can count a probe reaped
// early in it and the probe started in its slot later in it. So each child
// the pass found is read again after it: one still there (the same parent
// and start time) lived from its first read to its second, and all of those
// were alive together when the pass ended.
int children_of_this_process() {
  const int me = ::getpid();
  std::vector<std::pair<std::string, unsigned long long>> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().native();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto read = parent_and_start(name);
    if (read && read->first == me) found.emplace_back(name, read->second);
  }
  return static_cast<int>(std::count_if(found.begin(), found.end(), [me](const auto& child) {
    return parent_and_start(child.first) == std::make_pair(me, child.second);
  }));
}

// The most children of this test at once while `work` runs; `seen` is
// handed the most so far after each look.
template <class F>
int most_children_while(F&& work, const std::function<void(int)>& seen = [](int) {}) {
  std::atomic<bool> done{false};
  std::atomic<int> most{0};
  std::thread watch([&] {
    while (!done.load()) {
      most = std::max(most.load(), children_of_this_process());
      seen(most.load());
      std::this_thread::sleep_for(1ms);
    }
  });
  work();
  done = true;
  watch.join();
  return most.load();
}

// The limit of sixteen holds for the whole program: two rescans and an update
// check's scan at once (three machine scans) never have more than sixteen
// children between them, and they do use all sixteen. Each copy's probe
// waits until the test opens its gate, so the probes fill every slot and stay
// in them however slowly the machine runs: the gate opens once the sampler
// has seen sixteen children at once (or after a minute, and then the count
// seen says how far the scans got).
TEST_F(LinuxMachine, SixteenChildrenAtMostAcrossScans) {
  const fs::path gate = dir / "gate";
  copies_on_login_path(12, [&](int i) {
    return "while [ ! -e '" + gate.native() + "' ]; do sleep 0.02; done\necho 'kvcodex " + std::to_string(i) + "'\n";
  });
  for (const char* tool : {"npm", "bun", "pnpm", "yarn", "brew"}) write_script(bin, tool, "sleep 0.3\n");
  ad::AgentCommandSpec spec;
  spec.program = "kvcodex";
  ad::ScanOptions options;
  // The gate's minute and the answers after it fit in every limit.
  options.limits = {90s, 90s, 90s};
  const auto limit = static_cast<int>(ad::kMaxProbeProcesses);
  const auto open_by = std::chrono::steady_clock::now() + 60s;
  bool opened = false;  // read and written by the sampler's thread alone
  auto open_gate = [&](int most) {
    if (opened || (most < limit && std::chrono::steady_clock::now() < open_by)) return;
    korvane_testing::write_file(gate, "");
    opened = true;
  };
  std::vector<ad::AgentDetection> found;
  const int most = most_children_while(
      [&] {
        found = common::runtime::block_on([](ad::AgentCommandSpec spec, ad::ScanOptions options)
                                              -> common::runtime::Task<std::vector<ad::AgentDetection>> {
          common::runtime::TaskSet<ad::AgentDetection> scans;
          for (int i = 0; i < 3; ++i) scans.spawn(ad::scan_agent("codex", spec, ad::MachineScan::create(options)));
          co_return co_await scans.join_in_order();
        }(spec, options));
      },
      open_gate);
  ASSERT_EQ(found.size(), 3u);
  for (const auto& d : found) {
    ASSERT_EQ(d.candidates.size(), 12u);
    for (const auto& c : d.candidates) EXPECT_NE(c.version, nullopt) << c.path;
  }
  EXPECT_EQ(most, limit);
  EXPECT_EQ(ad::probe_slots().most_in_use(), ad::kMaxProbeProcesses);
  EXPECT_TRUE(korvane_testing::eventually([] { return ad::probe_slots().in_use() == 0; }));
}

// Probes that never end are ended with their process groups at their limit,
// and each keeps its slot until it has been reaped: twenty-four of them run
// sixteen at a time, and none is left afterwards.
TEST_F(LinuxMachine, ProbesPastTheirLimitEndWithTheirGroups) {
  const fs::path pids = dir / "pids";
  copies_on_login_path(24, [&](int) {
    return "sleep 1000 &\necho $! >> '" + pids.native() + "'\necho $$ >> '" + pids.native() +
           "'\ntrap '' TERM HUP INT\nexec sleep 1000\n";
  });
  ad::AgentCommandSpec spec;
  spec.program = "kvcodex";
  ad::ScanOptions options;
  options.limits = {10s, 2s, 2s};
  ad::AgentDetection d;
  const int most = most_children_while(
      [&] { d = common::runtime::block_on(ad::scan_agent("codex", spec, ad::MachineScan::create(options))); });
  ASSERT_EQ(d.candidates.size(), 24u);
  for (const auto& c : d.candidates) EXPECT_EQ(c.version, nullopt) << c.path;
  EXPECT_LE(most, static_cast<int>(ad::kMaxProbeProcesses));
  std::istringstream lines(korvane_testing::read_file(pids));
  int count = 0;
  for (int pid = 0; lines >> pid; ++count) {
    EXPECT_TRUE(korvane_testing::process_gone_within(pid)) << pid;
  }
  EXPECT_EQ(count, 48);
  EXPECT_TRUE(korvane_testing::eventually([] { return children_of_this_process() == 0; }));
}

// A probe printing far more than a version, or without end, is read only as
// far as its first lines: it is ended there with its group, and the version
// shown is cut to a sane length. A query printing without end is bounded too.
TEST_F(LinuxMachine, ProbesThatPrintWithoutEndAreBounded) {
  const fs::path bg = dir / "bg";
  const std::string leave = "sleep 1000 &\necho $! >> '" + bg.native() + "'\n";
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\xE6\x97\xA5";  // 日, three bytes
  struct Case {
    std::string script;
    std::string version;
  } cases[] = {
      {leave + "head -c 200000000 /dev/zero | tr '\\0' 7\n", std::string(ad::kMaxVersionText, '7')},
      {leave + "exec yes 'kvcodex 2.0'\n", "kvcodex 2.0"},
      {leave + "seq 1 30000000\n", "1"},
      {"echo '" + wide + "'\n", wide.substr(0, 255)},
  };
  copies_on_login_path(static_cast<int>(std::size(cases)), [&](int i) { return cases[i].script; });
  write_script(bin, "npm", "exec yes /nowhere/at/all\n");
  ad::AgentCommandSpec spec;
  spec.program = "kvcodex";
  ad::ScanOptions options;
  options.limits = {10s, 10s, 20s};
  const auto d = common::runtime::block_on(ad::scan_agent("codex", spec, ad::MachineScan::create(options)));
  ASSERT_EQ(d.candidates.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(d.candidates[i].version, cases[i].version) << i;
  }
  std::istringstream lines(korvane_testing::read_file(bg));
  int count = 0;
  for (int pid = 0; lines >> pid; ++count) {
    EXPECT_TRUE(korvane_testing::process_gone_within(pid)) << "the group of a bounded probe ends with it";
  }
  EXPECT_EQ(count, 3);
}

// A version probe that starts a background child and ends gives its version,
// and what it left in its group is ended with it, whether it sent its output
// elsewhere or holds the probe's pipes.
TEST_F(LinuxMachine, WhatAProbeLeavesBehindEndsWithIt) {
  const fs::path bg = dir / "bg";
  const std::string record = "echo $! >> '" + bg.native() + "'\n";
  struct Case {
    std::string script;
    std::string version;
  } cases[] = {
      {"sleep 300 >/dev/null 2>&1 &\n" + record + "echo 'kvcodex 1.0'\n", "kvcodex 1.0"},
      {"sleep 300 &\n" + record + "echo 'kvcodex 2.0'\n", "kvcodex 2.0"},
  };
  copies_on_login_path(static_cast<int>(std::size(cases)), [&](int i) { return cases[i].script; });
  ad::AgentCommandSpec spec;
  spec.program = "kvcodex";
  ad::ScanOptions options;
  options.limits = {10s, 10s, 20s};
  const auto d = common::runtime::block_on(ad::scan_agent("codex", spec, ad::MachineScan::create(options)));
  ASSERT_EQ(d.candidates.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(d.candidates[i].version, cases[i].version) << i;
  std::istringstream lines(korvane_testing::read_file(bg));
  int count = 0;
  for (int pid = 0; lines >> pid; ++count) {
    EXPECT_TRUE(korvane_testing::process_gone_within(pid)) << "case " << count << " left its background child";
    // By its exact id, which is ours while it lives.
    if (korvane_testing::process_alive(pid)) ::kill(pid, SIGKILL);
  }
  EXPECT_EQ(count, 2);
}

// Noise on standard error past its bound is read and dropped: a login shell
// whose start-up files write more than the bound there still lists the PATH,
// and a probe that writes that much there before its version still gives
// the version.
TEST_F(LinuxMachine, AFloodOnStandardErrorCostsNoAnswer) {
  const std::string flood = "head -c 100000 /dev/zero | tr '\\0' w >&2\n";
  startup_files_ = flood;
  copies_on_login_path(1, [&](int) { return flood + "echo 'kvcodex 3.0'\n"; });
  ad::AgentCommandSpec spec;
  spec.program = "kvcodex";
  ad::ScanOptions options;
  options.limits = {10s, 10s, 20s};
  const auto d = common::runtime::block_on(ad::scan_agent("codex", spec, ad::MachineScan::create(options)));
  ASSERT_EQ(d.candidates.size(), 1u) << "the PATH listing was lost";
  EXPECT_EQ(d.candidates[0].version, "kvcodex 3.0");
  EXPECT_TRUE(d.candidates[0].is_user_default);
}

// A scan waiting for a slot while others hold all sixteen stops when it is
// cancelled; the scan holding them, cancelled, ends its children and starts
// none of its probes still waiting, though the slots its ended children hand
// back may reach those probes before their cancellation does.
TEST_F(LinuxMachine, AScanWaitingForASlotCanBeCancelled) {
  const fs::path pids = dir / "pids";
  copies_on_login_path(20, [&](int) { return "echo $$ >> '" + pids.native() + "'\nexec sleep 1000\n"; });
  ad::AgentCommandSpec spec;
  spec.program = "kvcodex";
  ad::ScanOptions options;
  options.limits = {10s, 2s, 60s};
  const auto waited = common::runtime::block_on(
      [](ad::AgentCommandSpec spec, ad::ScanOptions options,
         fs::path pid_file) -> common::runtime::Task<std::chrono::milliseconds> {
        common::runtime::TaskSet<ad::AgentDetection> busy;
        busy.spawn(ad::scan_agent("codex", spec, ad::MachineScan::create(options)));
        // Every slot is taken and every child holding one has started.
        while (ad::probe_slots().in_use() < ad::kMaxProbeProcesses ||
               lines_in(pid_file) < static_cast<int>(ad::kMaxProbeProcesses)) {
          co_await common::runtime::sleep_for(10ms);
        }
        const auto start = std::chrono::steady_clock::now();
        auto answer =
            co_await common::runtime::with_timeout(ad::scan_agent("codex", spec, ad::MachineScan::create(options)), 300ms);
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_EQ(answer, nullopt);
        busy.cancel();
        co_return waited;
      }(spec, options, pids));
  EXPECT_LT(waited, 5s);
  EXPECT_TRUE(korvane_testing::eventually([] { return ad::probe_slots().in_use() == 0; }, 10s));
  std::istringstream lines(korvane_testing::read_file(pids));
  int count = 0;
  for (int pid = 0; lines >> pid; ++count) EXPECT_TRUE(wait_until_reaped(pid, 5s)) << pid;
  EXPECT_EQ(count, static_cast<int>(ad::kMaxProbeProcesses));
}

// Waits for the machine-wide answers cancelled at every moment while the
// queries answer: a cancelled wait gives no answer and never reads one being
// written (ThreadSanitizer watches the sanitized runs).
TEST_F(LinuxMachine, ScansCancelledWhileTheirQueriesAnswer) {
  for (const char* tool : {"bun", "pnpm", "yarn", "brew"}) prints(tool, dir / tool);
  npm_prefix(dir / "npm");
  ad::ScanOptions options;
  options.limits = {10s, 10s, 10s};
  int answered = 0, cancelled = 0;
  for (int round = 0; round < 60; ++round) {
    const auto machine = ad::MachineScan::create(options);
    const auto delay = std::chrono::microseconds(250 * (round % 40));
    const auto got = common::runtime::block_on(
        [](std::shared_ptr<ad::MachineScan> machine, std::chrono::microseconds delay)
            -> common::runtime::Task<std::vector<std::optional<std::vector<std::string>>>> {
          std::vector<std::optional<std::vector<std::string>>> out;
          for (const ad::PackageQuery query : ad::kPackageQueries) {
            out.push_back(co_await common::runtime::with_timeout(machine->query_lines(query), delay));
          }
          co_return out;
        }(machine, delay));
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (!got[i]) {
        ++cancelled;
        continue;
      }
      ++answered;
      EXPECT_EQ(got[i]->size(), 1u) << "query " << i << " round " << round;
    }
  }
  EXPECT_GT(cancelled, 0);
  EXPECT_TRUE(korvane_testing::eventually([] { return ad::probe_slots().in_use() == 0; }, 10s));
  std::cout << "answered " << answered << ", cancelled " << cancelled << "\n";
}

TEST_F(LinuxMachine, EmptyDotAndRelativePathEntriesAreNotSearched) {
  // The program's working directory holds copies that record being run.
  const fs::path cwd = dir / "cwd";
  const std::string record = "echo ran >> '" + (dir / "ran.log").native() + "'\necho 'planted 6.6.6'\n";
  write_script(cwd, "kvcodex", record);
  write_script(cwd / "rel", "kvcodex", record);
  const fs::path real = write_script(home / ".local/bin", "kvcodex", "echo 'kvcodex 1.0.0'\n");
  // An empty entry, ".", a relative entry, then a real folder.
  login_path("::.:rel:" + (home / ".local/bin").native());
  ScopedCwd in(cwd);

  const auto d = scan("kvcodex", common::Platform::Linux);
  EXPECT_EQ(d.candidates, std::vector<ad::AgentCandidate>{candidate(real, "kvcodex 1.0.0", "native", "PATH", 0,
                                                                    true, nullopt)});
  EXPECT_FALSE(fs::exists(dir / "ran.log"));
}

// Package managers that answer with relative folders, and a home directory
// that is empty or relative, name nothing but the working directory: nothing
// there is listed or run.
TEST_F(LinuxMachine, RelativeFoldersNameNothing) {
  const fs::path cwd = dir / "cwd";
  const std::string record = "echo ran >> '" + (dir / "ran.log").native() + "'\necho 'planted 6.6.6'\n";
  for (const fs::path folder : {fs::path("."), fs::path("bin"), fs::path("rel/bin"), fs::path("rel/sbin"),
                                fs::path(".local/bin"), fs::path(".bun/bin"), fs::path(".npm-global/bin"),
                                fs::path(".local/share/pnpm"), fs::path(".korvane/plugins/node_modules/.bin"),
                                fs::path("Applications/Codex.app/Contents/Resources")}) {
    write_script(cwd / folder, folder.filename() == "Resources" ? "codex" : "kvcodex", record);
  }
  const fs::path real = write_script(dir / "real/bin", "kvcodex", "echo 'kvcodex 1.0.0'\n");
  login_path("/nowhere");
  ScopedCwd in(cwd);
  const ad::AgentCandidate found = candidate(real, "kvcodex 1.0.0", "path", "PATH", 4000, false, nullopt);

  struct Case {
    const char* name;
    std::function<void()> machine;
    std::optional<std::string> home;
  } cases[] = {
      {"yarn answers bin", [&] { prints("yarn", "bin"); }, home.native()},
      {"pnpm answers .", [&] { prints("pnpm", "."); }, home.native()},
      {"bun answers ' bin '", [&] { prints("bun", " bin "); }, home.native()},
      {"npm prefix answers rel", [&] { write_script(bin, "npm", "[ \"$1\" = prefix ] && echo rel\n"); },
       home.native()},
      {"npm root answers rel/lib/node_modules",
       [&] { write_script(bin, "npm", "[ \"$1\" = root ] && echo rel/lib/node_modules\n"); }, home.native()},
      {"brew answers rel", [&] { prints("brew", "rel"); }, home.native()},
      {"HOME is empty", [] {}, ""},
      {"HOME is relative", [] {}, "."},
  };
  for (const auto& c : cases) {
    for (const char* tool : {"npm", "bun", "pnpm", "yarn", "brew"}) write_script(bin, tool, "exit 0\n");
    c.machine();
    korvane_testing::ScopedEnv home_env("HOME", c.home);
    const auto d = scan("kvcodex", common::Platform::Linux);
    EXPECT_TRUE(d.candidates.empty()) << c.name << ": " << (d.candidates.empty() ? "" : d.candidates[0].path);
    // The Codex app's folder below the home directory too.
    for (const auto& copy : scan("codex", common::Platform::Linux).candidates) {
      EXPECT_TRUE(fs::path(copy.path).is_absolute() && !copy.path.starts_with(cwd.native())) << c.name << ": "
                                                                                             << copy.path;
    }
    EXPECT_FALSE(fs::exists(dir / "ran.log")) << c.name;
    fs::remove(dir / "ran.log");
  }
  // An absolute answer still counts.
  prints("yarn", dir / "real/bin");
  EXPECT_EQ(scan("kvcodex", common::Platform::Linux).candidates, std::vector<ad::AgentCandidate>{found});
}

// PATH folders may be named with any byte but NUL. A line feed in a folder's
// name neither hides the copy inside it nor makes up a folder from the rest
// of the name; a folder whose name is no UTF-8 keeps its copy; and a FIFO
// with the program's name is no copy.
TEST_F(LinuxMachine, PathFoldersAreTakenByteForByte) {
  const fs::path decoy = dir / "decoy";  // on no PATH: what the part of a name after its line feed spells
  write_script(decoy, "kvcodex", "echo 'decoy 6.6.6'\n");
  const fs::path split = dir / ("a\n" + decoy.native());
  const fs::path inside = write_script(split, "kvcodex", "echo 'kvcodex 1.0.0'\n");
  const fs::path latin1 = dir / "caf\xe9";
  write_script(latin1, "kvcodex", "echo 'kvcodex 2.0.0'\n");
  const fs::path pipes = dir / "pipes";
  fs::create_directories(pipes);
  ASSERT_EQ(::mkfifo((pipes / "kvcodex").c_str(), 0755), 0);
  login_path(pipes.native() + ":" + split.native() + ":" + latin1.native());

  const auto d = scan("kvcodex", common::Platform::Linux);
  ASSERT_EQ(d.candidates.size(), 2u);
  EXPECT_EQ(d.candidates[0], candidate(inside, "kvcodex 1.0.0", "path", "PATH", 0, true, nullopt));
  // The text of the second path shows the byte that is no UTF-8 as U+FFFD;
  // the copy itself was found and run by its real name.
  EXPECT_EQ(d.candidates[1].path, (dir / "caf\xef\xbf\xbd/kvcodex").native());
  EXPECT_EQ(d.candidates[1].version, "kvcodex 2.0.0");
  EXPECT_EQ(d.candidates[1].rank, 1u);
  EXPECT_TRUE(fs::is_fifo(pipes / "kvcodex"));
}

// Copies under /usr/local and /home/linuxbrew. These tests put empty file
// systems over both folders, so they run only inside a private mount
// namespace of their own, which PrivateMounts.SystemPrefixScans starts;
// anywhere else they skip, and the machine's own folders are never touched.
constexpr const char* kPrivateMountsVariable = "KORVANE_TEST_PRIVATE_MOUNTS";

std::string mount_namespace() {
  std::error_code ec;
  const auto ns = fs::read_symlink("/proc/self/ns/mnt", ec);
  return ec ? std::string() : ns.native();
}

// The variable holds the mount namespace of the test that started this one.
bool in_private_mount_namespace() {
  const char* outer = std::getenv(kPrivateMountsVariable);
  const std::string mine = mount_namespace();
  return outer != nullptr && *outer != '\0' && !mine.empty() && mine != outer;
}

class SystemPrefixMachine : public LinuxMachine {
 protected:
  void SetUp() override {
    if (!in_private_mount_namespace()) GTEST_SKIP() << "runs inside PrivateMounts.SystemPrefixScans";
    for (const char* where : {"/usr/local", "/home"}) {
      ASSERT_EQ(::mount("none", where, "tmpfs", 0, "mode=0755"), 0) << where << ": " << std::strerror(errno);
    }
    LinuxMachine::SetUp();
  }
};

TEST_F(SystemPrefixMachine, NpmGlobalUnderUsrLocalIsHomebrewsOnlyOnMacos) {
  // Debian's npm: prefix /usr/local, packages in /usr/local/lib/node_modules.
  const fs::path copy = npm_global("/usr/local", "kvcodex", "kvcodex 0.9.0");
  npm_prefix("/usr/local");
  const struct {
    common::Platform platform;
    bool on_path;
    const char* label;
    std::uint32_t rank;
  } cases[] = {
      {common::Platform::Linux, false, "npm global", 2000},
      {common::Platform::MacOS, false, "npm global (Homebrew prefix)", 1000},
      {common::Platform::Linux, true, "npm global", 0},
      {common::Platform::MacOS, true, "npm global (Homebrew prefix)", 0},
  };
  for (const auto& c : cases) {
    login_path(c.on_path ? "/usr/local/bin" : "/nowhere");
    EXPECT_EQ(scan("kvcodex", c.platform).candidates,
              std::vector<ad::AgentCandidate>{
                  candidate(copy, "kvcodex 0.9.0", "npm_global", c.label, c.rank, c.on_path, "@openai/codex")})
        << common::platform_name(c.platform) << (c.on_path ? " on PATH" : "");
  }
}

TEST_F(SystemPrefixMachine, LinuxbrewPrefixAndItsFixedFolders) {
  const fs::path prefix = "/home/linuxbrew/.linuxbrew";
  const fs::path npm_copy = npm_global(prefix, "kvcodex", "kvcodex 0.8.0");
  const fs::path formula = write_script(prefix / "Cellar/kvtool/1.0/bin", "kvtool", "echo 'kvtool 1.0'\n");
  link(formula, prefix / "sbin/kvtool");
  login_path("/nowhere");

  // Found in Linuxbrew's fixed folders on Linux only, with every package manager quiet.
  EXPECT_EQ(scan("kvcodex", common::Platform::Linux).candidates,
            std::vector<ad::AgentCandidate>{candidate(npm_copy, "kvcodex 0.8.0", "npm_global",
                                                      "npm global (Homebrew prefix)", 1000, false, "@openai/codex")});
  EXPECT_EQ(scan("kvtool", common::Platform::Linux).candidates,
            std::vector<ad::AgentCandidate>{
                candidate(prefix / "sbin/kvtool", "kvtool 1.0", "homebrew_formula", "PATH", 1000, false, nullopt)});
  EXPECT_TRUE(scan("kvcodex", common::Platform::MacOS).candidates.empty());
  EXPECT_TRUE(scan("kvtool", common::Platform::MacOS).candidates.empty());

  // Through `brew --prefix`, macOS's rules see a plain npm global.
  prints("brew", prefix);
  EXPECT_EQ(scan("kvcodex", common::Platform::MacOS).candidates,
            std::vector<ad::AgentCandidate>{
                candidate(npm_copy, "kvcodex 0.8.0", "npm_global", "npm global", 2000, false, "@openai/codex")});
}

// Runs the tests above in a private mount namespace (needs root and unshare).
TEST(PrivateMounts, SystemPrefixScans) {
  if (std::getenv(kPrivateMountsVariable) != nullptr) GTEST_SKIP() << "already inside";
  if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
  const std::string outer = mount_namespace();
  ASSERT_FALSE(outer.empty());
  auto probe = common::process::run(common::process::Command("unshare").args({"-m", "--propagation", "private", "true"}),
                                    {.time_limit = 10s});
  if (!probe || !probe->status.success()) GTEST_SKIP() << "unshare cannot make a mount namespace here";

  korvane_testing::ScopedEnv flag(kPrivateMountsVariable, outer);
  const std::string self = fs::read_symlink("/proc/self/exe").native();
  auto run = common::process::run(common::process::Command("unshare").args(
                                      {"-m", "--propagation", "private", self, "--gtest_filter=SystemPrefixMachine.*"}),
                                  {.time_limit = 120s});
  ASSERT_TRUE(run) << run.error().full();
  EXPECT_TRUE(run->status.success()) << run->stdout_text << run->stderr_text;
  EXPECT_NE(run->stdout_text.find("[  PASSED  ] 2 tests."), std::string::npos) << run->stdout_text;
  EXPECT_EQ(run->stdout_text.find("SKIPPED"), std::string::npos) << run->stdout_text;
}

// The built-in catalogs' own agents, so the real system folders must not
// hold copies of them.
bool system_has_real_copies() {
  for (const char* dir : {"/opt/homebrew/bin", "/usr/local/bin", "/opt/homebrew/sbin", "/usr/bin",
                          "/home/linuxbrew/.linuxbrew/bin", "/home/linuxbrew/.linuxbrew/sbin"}) {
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

TEST_F(CatalogMachine, EachMachineWideQueryRunsOncePerWholeMachineScan) {
  install_codex();
  const fs::path log = dir / "queries.log";
  for (const char* tool : {"npm", "bun", "pnpm", "yarn", "brew"}) {
    write_script(bin, tool, std::string("echo \"") + tool + " $*\" >> '" + log.native() + "'\n");
  }
  (void)rescan();
  EXPECT_EQ(korvane_testing::sorted_lines(log), (std::vector<std::string>{"brew --prefix", "bun pm bin -g", "npm prefix -g", "npm root -g",
                                           "pnpm bin -g", "yarn global bin"}));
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

// Stands in for one agent's scan: "codex" fails after a moment, every other
// agent takes `slow` and records how it ended.
common::runtime::Task<ad::AgentDetection> fake_agent_scan(std::string id, fs::path log,
                                                          std::chrono::milliseconds slow) {
  if (id == "codex") {
    co_await common::runtime::sleep_for(50ms);
    throw std::runtime_error("scanner exploded");
  }
  try {
    co_await common::runtime::sleep_for(slow);
  } catch (...) {
    korvane_testing::write_file(log, id + " cancelled\n");
    throw;
  }
  korvane_testing::write_file(log, id + " finished\n");
  co_return ad::AgentDetection{};
}

TEST_F(CatalogMachine, AFailingAgentTaskEndsTheScanAtOnce) {
  const fs::path log = dir / "scans.log";
  const auto start = std::chrono::steady_clock::now();
  auto file = common::runtime::block_on(ad::scan_agents(
      {}, [log](std::string id, ad::AgentCommandSpec, std::shared_ptr<ad::MachineScan>) {
        return fake_agent_scan(id, log, 10s);
      }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // not after claude's 10 s
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "agent scan task failed: scanner exploded");
  // The claude scan still running is cancelled.
  korvane_testing::eventually([&] { return fs::exists(log) && !korvane_testing::read_file(log).empty(); }, 5s);
  EXPECT_EQ(korvane_testing::read_file(log), "claude cancelled\n");
}

TEST_F(CatalogMachine, ACancelledScanStartsNoMoreProbes) {
  // Claude's login shell takes a while; codex's scan fails meanwhile.
  write_script(bin, "fakeshell",
               "sleep 1\nPATH='" + (home / ".local/bin").native() + ":/usr/bin:/bin'\nexport PATH\nexec /bin/sh -c \"$2\"\n");
  const fs::path probes = dir / "probes.log";
  write_script(home / ".local/share/claude/versions", "2.0.0",
               "echo probed >> '" + probes.native() + "'\necho '2.0.0 (Claude Code)'\n");
  auto file = common::runtime::block_on(ad::scan_agents(
      {}, [](std::string id, ad::AgentCommandSpec spec, std::shared_ptr<ad::MachineScan> machine) {
        if (id == "codex") return fake_agent_scan(id, "/nonexistent", 10s);
        return ad::scan_agent(std::move(id), std::move(spec), std::move(machine));
      }));
  ASSERT_FALSE(file);
  std::this_thread::sleep_for(2500ms);  // the login shell has long finished
  EXPECT_FALSE(fs::exists(probes));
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
