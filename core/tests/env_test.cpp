/*
 * Checks how the program rebuilds its environment. parse_env_dump reads NUL-separated `env -0`
 * output. compute_enriched_env tries login shells in turn and lays the first accepted dump over
 * the process's own variables. repaired_path and child_env_for rewrite PATH, and npm_registry_url
 * picks a registry from environment variables, a chosen source and the settings file. Fake shells
 * are scripts written into temporary directories, and the timing tests bound how long a hung shell
 * can hold up the probe or the cache.
 */
#include "process/env.hpp"
#include "testing/fixtures.hpp"
#include "testing/log_capture.hpp"
#include "testing/namespaces.hpp"
#include "testing/private_tmp.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace common::process;
using namespace common::process::env;
using common::config::ToolchainMode;
using korvane_testing::ScopedEnv;
using korvane_testing::TempDir;
using korvane_testing::write_file;
using korvane_testing::write_script;

// Ends every piece with a NUL, the last one included, as `env -0` does; push_back keeps the
// embedded NULs in the string.
std::string env0(std::initializer_list<std::string> pieces) {
  std::string out;
  for (const auto& p : pieces) {
    out += p;
    out.push_back('\0');
  }
  return out;
}

// A fake login shell printing `pieces` as `env -0` would, when called as
// `shell -ilc "env -0"`.
fs::path fake_shell(const fs::path& dir, const std::string& name, std::initializer_list<std::string> pieces) {
  // Any other arguments exit with status 9, so a probe that calls the shell differently fails
  // instead of getting the dump.
  std::string body = "[ \"$1\" = -ilc ] && [ \"$2\" = 'env -0' ] || exit 9\nprintf '";
  for (const auto& p : pieces) {
    // The text sits inside a single-quoted printf format. A newline becomes \n, a quote becomes
    // '\'' (close, escaped quote, reopen), and % is doubled so printf does not read it as a
    // directive; each piece then ends in \0.
    for (char c : p) {
      if (c == '\n') body += "\\n";
      else if (c == '\'') body += "'\\''";
      else if (c == '%') body += "%%";
      else body.push_back(c);
    }
    body += "\\0";
  }
  body += "'\n";
  return write_script(dir, name, body);
}

TEST(Env, ParsesAnEnvDump) {
  auto m = parse_env_dump(env0({"A=1", "B=x=y=z", "C=line1\nline2", "noequals", "", "=empty", "_=/bin/env",
                                "PWD=/p", "SHLVL=2", "OLDPWD=/o", "ZSH_EVAL_CONTEXT=toplevel", "A=2",
                                "BAD=\xff"}));
  // Names split at the first '=', so B keeps "x=y=z". Newlines stay inside values, and pieces
  // without '=' or empty pieces are dropped. A leading '=' gives an empty name. _, PWD, SHLVL,
  // OLDPWD and ZSH_EVAL_CONTEXT are dropped, a repeated name keeps its later value, and BAD's
  // invalid byte is replaced.
  EXPECT_EQ(m, (EnvMap{{"A", "2"}, {"B", "x=y=z"}, {"C", "line1\nline2"}, {"", "empty"}, {"BAD", "\xEF\xBF\xBD"}}));
}

// A dump is accepted only with PATH and at least six variables, PATH included; an empty value
// still counts.
TEST(Env, ProbeNeedsPathAndSixVariables) {
  EnvMap five{{"PATH", "/x"}, {"A", "1"}, {"B", "1"}, {"C", "1"}, {"D", "1"}};
  EXPECT_FALSE(probe_accepted(five));
  five["E"] = "";
  EXPECT_TRUE(probe_accepted(five));
  EnvMap no_path{{"A", "1"}, {"B", "1"}, {"C", "1"}, {"D", "1"}, {"E", "1"}, {"F", "1"}, {"G", "1"}};
  EXPECT_FALSE(probe_accepted(no_path));
}

// The missing and dangling shells are skipped without a log line. The failing one is logged.
// too_few prints seven pieces, but _ and PWD are dropped, leaving five, so it is rejected. good
// keeps six after PWD and SHLVL go and is taken, so the second failing entry never runs. Shell
// values replace the process's own (PATH, KEEP), and names only the process has (HOME) survive.
// PWD stays the process's own because the dump drops it.
TEST(Env, TriesShellsInTurnAndLaysTheProbeOver) {
  korvane_testing::LogCapture log;
  TempDir dir;
  auto failing = write_script(dir.path(), "failing", "exit 3");
  auto too_few = fake_shell(dir.path(), "too-few", {"PATH=/p", "A=1", "B=2", "C=3", "D=4", "_=x", "PWD=/y"});
  auto good = fake_shell(dir.path(), "good",
                         {"PATH=/login/bin:/usr/bin", "KEEP=from=shell", "MULTI=a\nb", "X=1", "Y=2", "Z=3",
                          "PWD=/shell/pwd", "SHLVL=9"});
  // A link to nothing is no shell: skipped like a missing one, without a log.
  fs::create_symlink(dir / "gone", dir / "dangling");
  EnrichOptions o;
  o.shells = {(dir / "missing").string(), (dir / "dangling").string(), failing.string(), too_few.string(),
              good.string(), failing.string()};
  EnvMap own{{"PATH", "/own/bin"}, {"PWD", "/own"}, {"HOME", "/h"}, {"KEEP", "own"}};
  EnvMap env = compute_enriched_env(own, o);
  EXPECT_EQ(env, (EnvMap{{"PATH", "/login/bin:/usr/bin"}, {"PWD", "/own"}, {"HOME", "/h"}, {"KEEP", "from=shell"},
                         {"MULTI", "a\nb"}, {"X", "1"}, {"Y", "2"}, {"Z", "3"}}));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "[env] shell " + failing.string() + " exited with non-zero status",
                                "[env] probed 6 vars from " + good.string(),
                                "[env] enriched environment (8 vars, PATH has 2 entries)",
                            }));
}

TEST(Env, AShellThatHangsIsKilledAndPathIsRepaired) {
  TempDir dir;
  // The shell's own child keeps the output pipe open as well.
  auto hang = write_script(dir.path(), "hang", "sleep 30 &\necho $! > \"" + (dir / "bg").string() + "\"\nsleep 30");
  EnrichOptions o;
  o.shells = {hang.string()};
  o.probe_limit = std::chrono::milliseconds(300);
  o.extra_path_dirs = {};
  auto start = std::chrono::steady_clock::now();
  EnvMap env = compute_enriched_env({{"PATH", "/a:/b"}}, o);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // With the probe failed and no extra folders, PATH comes back unchanged.
  EXPECT_EQ(env, (EnvMap{{"PATH", "/a:/b"}}));
  int bg = std::stoi(korvane_testing::read_file(dir / "bg"));
  // The backgrounded sleep is ended as well, not left running.
  EXPECT_TRUE(korvane_testing::process_gone_within(bg));
}

// The login shell behind the enriched environment may wait on what its
// start-up files read (a FIFO at nvm's alias, a slow network folder) until
// its time limit. While it does, the cache is not held: a reset (after an
// install changed PATH) goes through at once. The shell here waits at a gate
// the test opens. The cache starts empty whatever ran before in this
// process, and is left empty; a failing check leaves no thread behind.
TEST(Env, TheEnvironmentCacheIsFreeWhileALoginShellRuns) {
  TempDir dir;
  const fs::path gate = dir / "gate";
  // cat blocks opening the FIFO until a writer opens it, so the shell waits until the test
  // releases the gate.
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  const fs::path started = dir / "started";
  auto shell = write_script(dir.path(), "login-shell",
                            "echo $$ > \"" + started.string() + "\"\ncat \"" + gate.string() +
                                "\" >/dev/null\nexec env -0\n");
  ScopedEnv s("SHELL", shell.string());
  // Empties the cache first, so enriched_env really starts the login shell instead of returning an
  // earlier result.
  reset_enriched_env();
  std::atomic<bool> computed{false};
  // Opens the gate until the computation has ended, then joins it: on every
  // way out of the test, a failed ASSERT included.
  struct Computing {
    const fs::path& gate;
    std::atomic<bool>& computed;
    std::thread thread;
    ~Computing() {
      korvane_testing::eventually(
          [&] {
            korvane_testing::release_fifo(gate);
            return computed.load();
          },
          std::chrono::seconds(30));
      thread.join();
      reset_enriched_env();
    }
  } computing{gate, computed, std::thread([&] {
                (void)enriched_env();
                computed = true;
              })};
  // Proceeds only once the shell has written its pid, so the reset below races a running
  // computation.
  ASSERT_GT(korvane_testing::wait_for_pid_file(started), 0);
  // The reset must return within 3 seconds while the shell is still blocked at the gate.
  const bool reset_in_time = korvane_testing::finishes_within([] { reset_enriched_env(); },
                                                              std::chrono::seconds(3),
                                                              [&] { korvane_testing::release_fifo(gate); });
  EXPECT_TRUE(reset_in_time) << "the reset waited for the login shell";
}

// Existing extra folders are appended unless already on PATH, and the missing one is skipped.
// Empty entries are kept. An empty PATH counts as one empty entry, giving a leading ':', while an
// unset PATH gives just the folders.
TEST(Env, PathRepairAppendsHomebrewFolders) {
  TempDir dir;
  fs::create_directories(dir / "brew");
  fs::create_directories(dir / "local");
  EnrichOptions o;
  o.extra_path_dirs = {dir / "brew", dir / "local", dir / "missing"};
  std::string brew = (dir / "brew").string(), local = (dir / "local").string();
  struct Case {
    std::optional<std::string> path;
    std::string expected;
  } cases[] = {
      {"/usr/bin", "/usr/bin:" + brew + ":" + local},
      {"/usr/bin::" + local, "/usr/bin::" + local + ":" + brew},
      {brew + ":" + local, brew + ":" + local},
      {"", ":" + brew + ":" + local},
      {std::nullopt, brew + ":" + local},
  };
  for (const auto& c : cases) {
    EnvMap own;
    if (c.path) own["PATH"] = *c.path;
    EXPECT_EQ(repaired_path(own, o), c.expected) << c.path.value_or("(unset)");
  }
}

TEST(Env, PathRepairPutsNvmDefaultFirst) {
  TempDir home;
  // Each version gets a bin folder except v20.9.9, which therefore never goes on PATH.
  for (auto v : {"v20.1.0", "v18.20.0", "v16.0.0", "v20.2.0"}) fs::create_directories(home / ".nvm/versions/node" / v / "bin");
  fs::create_directories(home / ".nvm/versions/node/v20.9.9");  // no bin folder
  EnrichOptions o;
  o.extra_path_dirs = {};
  o.home = home.path().string();
  auto node_bin = [&](const char* v) { return (home / ".nvm/versions/node" / v / "bin").string(); };
  // Splits on ':' and keeps empty entries, so the counts below see every entry.
  auto entries = [](const std::string& path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
      auto c = path.find(':', start);
      out.push_back(path.substr(start, c == std::string::npos ? std::string::npos : c - start));
      if (c == std::string::npos) return out;
      start = c + 1;
    }
  };

  // The alias is trimmed to "20" and matched as a substring: v20.1.0 and v18.20.0 are put ahead of
  // PATH, and v20.2.0 is skipped because it is already there, giving 2 + 2 = 4 entries in an order
  // that is not fixed.
  write_file(home / ".nvm/alias/default", " 20\n");
  auto got = entries(repaired_path({{"PATH", "/usr/bin:" + node_bin("v20.2.0")}}, o));
  // Every version whose name holds "20" (also in the minor part), except one already on PATH.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.begin() + 2),
            (std::set<std::string>{node_bin("v20.1.0"), node_bin("v18.20.0")}));
  EXPECT_EQ(got[2], "/usr/bin");

  write_file(home / ".nvm/alias/default", "");
  // The four folders with a bin plus /usr/bin make 5.
  EXPECT_EQ(entries(repaired_path({{"PATH", "/usr/bin"}}, o)).size(), 5u);  // an empty alias matches all

  fs::remove(home / ".nvm/alias/default");
  EXPECT_EQ(repaired_path({{"PATH", "/usr/bin"}}, o), "/usr/bin");
}

// The nvm step reads HOME alone: an empty or relative one is no home, so
// no folder below the working directory goes on PATH.
TEST(Env, TheNvmStepTakesOnlyAnAbsoluteHome) {
  // USERPROFILE is set on every row to show the nvm home never falls back to it.
  struct Case {
    std::optional<std::string> home, expected;
  } cases[] = {
      {"/home/me", "/home/me"}, {"", std::nullopt}, {"rel", std::nullopt}, {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    ScopedEnv home("HOME", c.home);
    ScopedEnv profile("USERPROFILE", "/users/me");
    EXPECT_EQ(default_enrich_options().home, c.expected) << c.home.value_or("(unset)");
  }
}

// System leaves PATH untouched, empty entries included. Managed puts an existing bin folder first,
// or leaves it where it already is, and drops empty and blank entries. A missing folder or
// dangling link leaves PATH as it was, empties and all. Other variables pass through.
TEST(Env, ChildEnvironmentByToolchainMode) {
  TempDir dir;
  fs::path bin = dir / "plugins/node_modules/.bin";
  fs::create_directories(bin);
  std::string b = bin.string();
  fs::create_symlink(dir / "gone", dir / "dangling-bin");
  struct Case {
    ToolchainMode mode;
    fs::path dir;
    std::string path, expected;
  } cases[] = {
      {ToolchainMode::System, bin, "/a::/b", "/a::/b"},
      {ToolchainMode::Managed, bin, "/a:: :/b:", b + ":/a:/b"},
      {ToolchainMode::Managed, bin, "/a::" + b + ":/b", "/a:" + b + ":/b"},
      {ToolchainMode::Managed, dir / "missing", "/a::/b", "/a::/b"},
      {ToolchainMode::Managed, dir / "dangling-bin", "/a::/b", "/a::/b"},
      {ToolchainMode::Managed, bin, "", b},
  };
  for (const auto& c : cases) {
    EnvMap base{{"PATH", c.path}, {"X", "1"}};
    EnvMap out = child_env_for(base, c.mode, c.dir);
    EXPECT_EQ(out.at("PATH"), c.expected) << c.path;
    EXPECT_EQ(out.at("X"), "1");
  }
}

// STARTKIT_NPM_REGISTRY comes first, then KORVANE_NPM_REGISTRY; values are trimmed and blank ones
// count as unset. A settings source of exactly "global" gives the npmjs registry. Any other case,
// an unparsable file or no file gives the mirror.
TEST(Env, NpmRegistryUrl) {
  TempDir home;
  ScopedEnv h("HOME", home.path().string());
  const std::string global = R"({"startkit": {"source": "global"}})";
  struct Case {
    std::optional<std::string> startkit, korvane, settings;
    std::string chosen;  // the registry of an install run's chosen source
    std::string expected;
  } cases[] = {
      {" https://s.example ", "https://k.example", std::nullopt, "", "https://s.example"},
      {"   ", " https://k.example ", std::nullopt, "", "https://k.example"},
      {std::nullopt, std::nullopt, global, "", "https://registry.npmjs.org"},
      {std::nullopt, std::nullopt, R"({"startkit": {"source": "GLOBAL"}})", "", "https://registry.npmmirror.com"},
      {std::nullopt, std::nullopt, R"({"startkit": {"source": "cn"}})", "", "https://registry.npmmirror.com"},
      {std::nullopt, std::nullopt, R"({"startkit": {"source": "global"})", "", "https://registry.npmmirror.com"},
      {std::nullopt, std::nullopt, std::nullopt, "", "https://registry.npmmirror.com"},
      // A chosen source's registry comes after the environment, before the
      // settings.
      {std::nullopt, std::nullopt, std::nullopt, " https://c.example ", "https://c.example"},
      {std::nullopt, std::nullopt, R"({"startkit": {"source": "cn"}})", "https://registry.npmjs.org",
       "https://registry.npmjs.org"},
      {std::nullopt, std::nullopt, global, "https://registry.npmmirror.com", "https://registry.npmmirror.com"},
      {std::nullopt, std::nullopt, global, "  ", "https://registry.npmjs.org"},
      {"https://s.example", std::nullopt, std::nullopt, "https://c.example", "https://s.example"},
      {std::nullopt, "https://k.example", std::nullopt, "https://c.example", "https://k.example"},
  };
  for (const auto& c : cases) {
    ScopedEnv a("STARTKIT_NPM_REGISTRY", c.startkit);
    ScopedEnv b("KORVANE_NPM_REGISTRY", c.korvane);
    // Removed on every row so that one row's settings file does not leak into the next.
    fs::remove(home / ".korvane/settings.json");
    if (c.settings) write_file(home / ".korvane/settings.json", *c.settings);
    const std::string label = c.settings.value_or("(no file)") + " chosen " + c.chosen;
    EXPECT_EQ(npm_registry_url(c.chosen), c.expected) << label;
    // The args form wraps the same choice as a "--registry" pair.
    EXPECT_EQ(npm_registry_args(c.chosen), (std::vector<std::string>{"--registry", c.expected})) << label;
  }
}

TEST(Env, ManagedFolders) {
  ScopedEnv h("HOME", "/home/me");
  EXPECT_EQ(acp_agents_dir(), fs::path("/home/me/.korvane/plugins"));
  EXPECT_EQ(managed_npm_bin_dir(), fs::path("/home/me/.korvane/plugins/node_modules/.bin"));
}

TEST(Env, ResolvesAnNpmBinary) {
  TempDir dir;
  fs::path bin = dir / "node_modules/.bin";
  fs::create_directories(bin);
  write_file(dir / "node_modules/pkg/cli.js", "x");
  // npm's .bin entries are relative links into the package, so resolving must follow the link.
  fs::create_symlink("../pkg/cli.js", bin / "tool");
  fs::create_symlink("../pkg/gone.js", bin / "dangling");
  auto ok = resolve_npm_bin_in_dir(dir.path(), "tool");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, fs::canonical(dir / "node_modules/pkg/cli.js"));
  // A dangling link fails with the same message as a missing name, giving the .bin path it looked
  // at.
  for (const char* name : {"dangling", "missing"}) {
    auto r = resolve_npm_bin_in_dir(dir.path(), name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), std::string("npm binary '") + name + "' not found at \"" + (bin / name).string() +
                                       "\". Run onboarding to install it.");
  }
}

}  // namespace
