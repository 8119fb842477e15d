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
  std::string body = "[ \"$1\" = -ilc ] && [ \"$2\" = 'env -0' ] || exit 9\nprintf '";
  for (const auto& p : pieces) {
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
  EXPECT_EQ(m, (EnvMap{{"A", "2"}, {"B", "x=y=z"}, {"C", "line1\nline2"}, {"", "empty"}, {"BAD", "\xEF\xBF\xBD"}}));
}

TEST(Env, ProbeNeedsPathAndSixVariables) {
  EnvMap five{{"PATH", "/x"}, {"A", "1"}, {"B", "1"}, {"C", "1"}, {"D", "1"}};
  EXPECT_FALSE(probe_accepted(five));
  five["E"] = "";
  EXPECT_TRUE(probe_accepted(five));
  EnvMap no_path{{"A", "1"}, {"B", "1"}, {"C", "1"}, {"D", "1"}, {"E", "1"}, {"F", "1"}, {"G", "1"}};
  EXPECT_FALSE(probe_accepted(no_path));
}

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
  EXPECT_EQ(env, (EnvMap{{"PATH", "/a:/b"}}));
  int bg = std::stoi(korvane_testing::read_file(dir / "bg"));
  EXPECT_TRUE(korvane_testing::process_gone_within(bg));
}

// The login shell behind the enriched environment may wait on what its
// start-up files read (a FIFO at nvm's alias, a slow network folder) until
// its time limit. While it does, the cache is not held: a reset (after an
// install changed PATH) goes through at once. The shell here waits at a gate
// the test opens.
TEST(Env, TheEnvironmentCacheIsFreeWhileALoginShellRuns) {
  TempDir dir;
  const fs::path gate = dir / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  const fs::path started = dir / "started";
  auto shell = write_script(dir.path(), "login-shell",
                            "echo $$ > \"" + started.string() + "\"\ncat \"" + gate.string() +
                                "\" >/dev/null\nexec env -0\n");
  ScopedEnv s("SHELL", shell.string());
  std::atomic<bool> computed{false};
  std::thread computing([&] {
    (void)enriched_env();
    computed = true;
  });
  ASSERT_GT(korvane_testing::wait_for_pid_file(started), 0);
  const bool reset_in_time = korvane_testing::finishes_within([] { reset_enriched_env(); },
                                                              std::chrono::seconds(3),
                                                              [&] { korvane_testing::release_fifo(gate); });
  korvane_testing::eventually(
      [&] {
        korvane_testing::release_fifo(gate);
        return computed.load();
      },
      std::chrono::seconds(30));
  computing.join();
  EXPECT_TRUE(reset_in_time) << "the reset waited for the login shell";
}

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
  for (auto v : {"v20.1.0", "v18.20.0", "v16.0.0", "v20.2.0"}) fs::create_directories(home / ".nvm/versions/node" / v / "bin");
  fs::create_directories(home / ".nvm/versions/node/v20.9.9");  // no bin folder
  EnrichOptions o;
  o.extra_path_dirs = {};
  o.home = home.path().string();
  auto node_bin = [&](const char* v) { return (home / ".nvm/versions/node" / v / "bin").string(); };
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

  write_file(home / ".nvm/alias/default", " 20\n");
  auto got = entries(repaired_path({{"PATH", "/usr/bin:" + node_bin("v20.2.0")}}, o));
  // Every version whose name holds "20" (also in the minor part), except one already on PATH.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.begin() + 2),
            (std::set<std::string>{node_bin("v20.1.0"), node_bin("v18.20.0")}));
  EXPECT_EQ(got[2], "/usr/bin");

  write_file(home / ".nvm/alias/default", "");
  EXPECT_EQ(entries(repaired_path({{"PATH", "/usr/bin"}}, o)).size(), 5u);  // an empty alias matches all

  fs::remove(home / ".nvm/alias/default");
  EXPECT_EQ(repaired_path({{"PATH", "/usr/bin"}}, o), "/usr/bin");
}

// The nvm step reads HOME alone: an empty or relative one is no home, so
// no folder below the working directory goes on PATH.
TEST(Env, TheNvmStepTakesOnlyAnAbsoluteHome) {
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
    fs::remove(home / ".korvane/settings.json");
    if (c.settings) write_file(home / ".korvane/settings.json", *c.settings);
    const std::string label = c.settings.value_or("(no file)") + " chosen " + c.chosen;
    EXPECT_EQ(npm_registry_url(c.chosen), c.expected) << label;
    EXPECT_EQ(npm_registry_args(c.chosen), (std::vector<std::string>{"--registry", c.expected})) << label;
  }
}

TEST(Env, ManagedFolders) {
  ScopedEnv h("HOME", "/home/me");
  EXPECT_EQ(acp_agents_dir(), fs::path("/home/me/.korvane/plugins"));
  EXPECT_EQ(managed_npm_bin_dir(), fs::path("/home/me/.korvane/plugins/node_modules/.bin"));
  EXPECT_EQ(escape_double_quoted_shell_path(R"(a\b"c`d$e)"), R"(a\\b\"c\`d\$e)");
}

// The profile is the file the user's login shell reads: for bash the first
// of .bash_profile, .bash_login and .profile that bash would find (a new
// .bash_profile would hide the others from it), and only when there is none
// a new one: .profile on Linux, which sh and the display manager read too,
// .bash_profile elsewhere.
TEST(Env, ProfileIsTheFileTheLoginShellReads) {
  using common::Platform;
  const Platform all[] = {Platform::Linux, Platform::MacOS, Platform::Windows};
  struct Case {
    std::string shell;                // SHELL's value; "" when unset
    std::vector<std::string> files;   // in the home; "name->" a link to nothing, "name/" a folder
    std::string linux, elsewhere;     // the profile chosen
  } cases[] = {
      {"/bin/zsh", {}, ".zshrc", ".zshrc"},
      {"/bin/zsh", {".profile", ".bash_profile"}, ".zshrc", ".zshrc"},
      {"zsh-bash", {}, ".zshrc", ".zshrc"},
      {"/bin/fish", {".bash_profile"}, ".profile", ".profile"},
      {"", {".bash_profile"}, ".profile", ".profile"},
      {"/bin/bash", {}, ".profile", ".bash_profile"},
      {"/usr/local/bin/bash", {".profile"}, ".profile", ".profile"},
      {"/bin/bash", {".bash_login", ".profile"}, ".bash_login", ".bash_login"},
      {"/bin/bash", {".bash_profile", ".bash_login", ".profile"}, ".bash_profile", ".bash_profile"},
      {"/bin/bash", {".bashrc"}, ".profile", ".bash_profile"},
      {"/bin/bash", {".bash_profile->", ".profile"}, ".profile", ".profile"},
      {"/bin/bash", {".bash_profile/", ".profile"}, ".bash_profile", ".bash_profile"},
  };
  for (const auto& c : cases) {
    TempDir home;
    for (const auto& f : c.files) {
      if (f.ends_with("->")) {
        fs::create_symlink(home / "gone", home / f.substr(0, f.size() - 2));
      } else if (f.ends_with("/")) {
        fs::create_directories(home / f);
      } else {
        write_file(home / f, "# the user's\n");
      }
    }
    ScopedEnv h("HOME", home.path().string());
    ScopedEnv s("SHELL", c.shell.empty() ? std::nullopt : std::optional<std::string>(c.shell));
    for (Platform platform : all) {
      const std::string expected = platform == Platform::Linux ? c.linux : c.elsewhere;
      const std::string label = c.shell + " with " + ::testing::PrintToString(c.files) + " on " +
                                std::string(common::platform_name(platform));
      EXPECT_EQ(shell_profile_in(home.path(), c.shell, platform), home / expected) << label;
      auto chosen = shell_profile_path(platform);
      ASSERT_TRUE(chosen) << label;
      EXPECT_EQ(*chosen, home / expected) << label;
    }
  }
}

TEST(Env, PathBlockIsWrittenOnceAndWorksWhenSourced) {
  TempDir home;
  ScopedEnv h("HOME", home.path().string());
  ScopedEnv s("SHELL", "/bin/zsh");
  fs::path dir = home / ".npm-global/bin";
  ASSERT_TRUE(ensure_user_path_dir(dir));
  EXPECT_TRUE(fs::is_directory(dir));
  std::string expected = "\n# Korvane Startkit PATH\ncase \":$PATH:\" in\n  *:\"$HOME/.npm-global/bin\":*) ;;\n"
                         "  *) export PATH=\"$PATH:$HOME/.npm-global/bin\" ;;\nesac\n";
  EXPECT_EQ(korvane_testing::read_file(home / ".zshrc"), expected);
  ASSERT_TRUE(ensure_user_path_dir(dir));
  EXPECT_EQ(korvane_testing::read_file(home / ".zshrc"), expected);

  // Sourced twice by sh: the folder is added once.
  auto out = run(Command("/bin/sh")
                     .args({"-c", ". \"$HOME/.zshrc\"; . \"$HOME/.zshrc\"; printf %s \"$PATH\""})
                     .env({{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}}));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_text, "/usr/bin:/bin:" + dir.string());
}

TEST(Env, PathBlockForHomeAndForAnOddPathOutsideIt) {
  TempDir home;
  TempDir other;
  ScopedEnv h("HOME", home.path().string());
  ScopedEnv s("SHELL", std::nullopt);
  ASSERT_TRUE(ensure_user_path_dir(home.path()));
  EXPECT_EQ(korvane_testing::read_file(home / ".profile"),
            "\n# Korvane Startkit PATH\ncase \":$PATH:\" in\n  *:\"$HOME\":*) ;;\n  *) export PATH=\"$PATH:$HOME\" ;;\nesac\n");

  fs::path odd = other / "we\"ird $dir`x`";
  ASSERT_TRUE(ensure_user_path_dir(odd));
  std::string text = korvane_testing::read_file(home / ".profile");
  std::string escaped = other.path().string() + "/we\\\"ird \\$dir\\`x\\`";
  EXPECT_NE(text.find("  *:\"" + escaped + "\":*) ;;\n"), std::string::npos) << text;
  auto out = run(Command("/bin/sh")
                     .args({"-c", ". \"$HOME/.profile\"; printf %s \"$PATH\""})
                     .env({{"HOME", home.path().string()}, {"PATH", "/bin"}}));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_text, "/bin:" + home.path().string() + ":" + odd.string());
}

TEST(Env, PathBlockErrors) {
  TempDir home;
  ScopedEnv s("SHELL", "/bin/bash");
  write_file(home / "file-home", "not a directory");
  fs::create_directories(home / "dir-profile/.bash_profile");
  struct Case {
    fs::path home;
    std::string message;
  } cases[] = {
      {home / "file-home", "creating shell profile dir \"" + (home / "file-home").string() + "\""},
      {home / "dir-profile", "opening shell profile \"" + (home / "dir-profile/.bash_profile").string() + "\""},
  };
  for (const auto& c : cases) {
    ScopedEnv h("HOME", c.home.string());
    auto r = ensure_user_path_dir(home / "bin");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// Gives `path` to another user (nobody); false where this process may not.
bool give_away(const fs::path& path) { return ::lchown(path.c_str(), 65534, 65534) == 0; }

const std::string kToolBlock =
    "\n# Korvane Startkit PATH\ncase \":$PATH:\" in\n  *:\"$HOME/tool/bin\":*) ;;\n"
    "  *) export PATH=\"$PATH:$HOME/tool/bin\" ;;\nesac\n";

// One way the profile may be found, and what the PATH block must do there.
struct ProfileCase {
  const char* name;
  std::function<bool(const fs::path& profile, const fs::path& aside)> plant;  // false: not here
  bool written;                       // the block is appended (through a link, to its target)
  std::string untouched;              // a file (below `aside`) that must keep its text, if any
};

// Runs each case with a fresh profile and a fresh folder `aside` for link
// targets; the profile's home is home_dir().
void run_profile_cases(const std::vector<ProfileCase>& cases, const fs::path& aside_root) {
  const fs::path profile = shell_profile_path().value();
  const fs::path dir = common::config::home_dir() / "tool/bin";
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(profile, ec);
    fs::remove_all(aside_root, ec);
    fs::create_directories(aside_root);
    if (!c.plant(profile, aside_root)) continue;
    std::string before = c.untouched.empty() ? "" : korvane_testing::read_file(aside_root / c.untouched);
    auto r = ensure_user_path_dir(dir);
    if (c.written) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().full();
      std::string text = korvane_testing::read_file(profile);
      EXPECT_EQ(text.substr(text.size() - std::min(text.size(), kToolBlock.size())), kToolBlock) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), "opening shell profile \"" + profile.string() + "\"") << c.name;
    }
    if (!c.untouched.empty()) {
      EXPECT_EQ(korvane_testing::read_file(aside_root / c.untouched), before) << c.name << ": written through";
    }
    EXPECT_FALSE(fs::exists(aside_root / "new")) << c.name << ": created through a link";
  }
  std::error_code ec;
  fs::remove(profile, ec);
  fs::remove_all(aside_root, ec);
}

bool plant_file(const fs::path& p, const std::string& text) {
  write_file(p, text);
  return true;
}

// Without a home (HOME and USERPROFILE unset, empty, relative or not valid
// UTF-8) there is no profile a login shell reads: the fallback in the shared
// /tmp is read by none. The PATH block then fails saying why, before the
// folder is made, and nothing in /tmp is made or changed, also where a
// profile is already there. Runs in a mount namespace with a /tmp of its own.
void no_home_cases() {
  ScopedEnv s("SHELL", "/bin/bash");
  write_file("/tmp/.profile", "# someone's\n");
  const auto entries = [] { return korvane_testing::entries_of("/tmp"); };
  const auto before = entries();
  struct Case {
    std::optional<std::string> home, userprofile;
    std::string why;
  } cases[] = {
      {std::nullopt, std::nullopt, "HOME is not set, and USERPROFILE is not set"},
      {"", std::nullopt, "HOME is empty, and USERPROFILE is not set"},
      {"rel/home", "", "HOME is not an absolute path: \"rel/home\", and USERPROFILE is empty"},
      {std::string("/home/bad\xff"), "rel", "HOME is not valid UTF-8, and USERPROFILE is not an absolute path: \"rel\""},
  };
  for (const auto& c : cases) {
    ScopedEnv h("HOME", c.home);
    ScopedEnv u("USERPROFILE", c.userprofile);
    ASSERT_TRUE(common::config::home_is_fallback()) << c.why;
    const std::string chain = "no home directory, so no shell profile that a login shell reads: " + c.why;
    auto chosen = shell_profile_path();
    ASSERT_FALSE(chosen) << c.why;
    EXPECT_EQ(chosen.error().full(), chain);
    auto r = ensure_user_path_dir("/tmp/tool/bin");
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().full(), chain);
    EXPECT_EQ(entries(), before) << c.why;
    EXPECT_EQ(korvane_testing::read_file("/tmp/.profile"), "# someone's\n") << c.why;
  }
  fs::remove("/tmp/.profile");
}

TEST(Env, WithoutAHomeThePathBlockFailsAndWritesNothingInTmp) {
  if (!korvane_testing::in_private_tmp()) return;
  ASSERT_TRUE(korvane_testing::namespace_is_new("mnt"));
  no_home_cases();
}

// In a real home a profile may be a link (dotfile managers): it is followed,
// but what it leads to must be a plain file of the user.
TEST(Env, ProfileInAHomeMayBeALinkToAFileOfTheUser) {
  TempDir home;
  ScopedEnv h("HOME", home.path().string());
  ScopedEnv s("SHELL", "/bin/bash");
  const std::vector<ProfileCase> cases = {
      {"missing", [](auto&, auto&) { return true; }, true, ""},
      {"link to a file of ours",
       [](auto& p, auto& aside) {
         plant_file(aside / "bash_profile", "# managed\n");
         fs::create_symlink(aside / "bash_profile", p);
         return true;
       },
       true, ""},
      {"link to a file of another user",
       [](auto& p, auto& aside) {
         plant_file(aside / "theirs", "# theirs\n");
         fs::create_symlink(aside / "theirs", p);
         return give_away(aside / "theirs");
       },
       false, "theirs"},
      {"link to a folder",
       [](auto& p, auto& aside) {
         fs::create_directories(aside / "folder");
         fs::create_symlink(aside / "folder", p);
         return true;
       },
       false, ""},
      {"fifo", [](auto& p, auto&) { return ::mkfifo(p.c_str(), 0666) == 0; }, false, ""},
  };
  run_profile_cases(cases, home / "dotfiles");

  // A profile of another user that names the folder already is read and
  // left alone.
  write_file(home / ".bash_profile", "export PATH=\"$PATH:$HOME/tool/bin\"\n");
  if (give_away(home / ".bash_profile")) {
    EXPECT_TRUE(ensure_user_path_dir(home / "tool/bin"));
    EXPECT_EQ(korvane_testing::read_file(home / ".bash_profile"), "export PATH=\"$PATH:$HOME/tool/bin\"\n");
  }
  fs::remove(home / ".bash_profile");

  // Through the link, the block lands in the file it leads to.
  fs::create_directories(home / "dotfiles");
  write_file(home / "dotfiles/bash_profile", "# managed\n");
  fs::create_symlink(home / "dotfiles/bash_profile", home / ".bash_profile");
  ASSERT_TRUE(ensure_user_path_dir(home / "tool/bin"));
  EXPECT_TRUE(fs::is_symlink(home / ".bash_profile"));
  EXPECT_EQ(korvane_testing::read_file(home / "dotfiles/bash_profile"), "# managed\n" + kToolBlock);
}

// A link to nothing is no directory: it is neither taken as there nor put
// on PATH as if it were.
TEST(Env, PathBlockRefusesADirectoryThatIsALinkToNothing) {
  TempDir home;
  ScopedEnv h("HOME", home.path().string());
  ScopedEnv s("SHELL", "/bin/bash");
  fs::create_symlink(home / "gone", home / "bin");
  auto r = ensure_user_path_dir(home / "bin");
  EXPECT_FALSE(r);
  EXPECT_FALSE(fs::exists(home / ".bash_profile"));
  EXPECT_FALSE(fs::exists(home / ".profile"));
  EXPECT_TRUE(fs::is_symlink(home / "bin"));
}

// What a login shell makes of the profile in `home`: "ok" when it still
// reads, its complaint otherwise.
std::string login_shell_answer(const fs::path& home) {
  auto out = run(Command("/bin/sh").args({"-lc", "echo ok"}).env({{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}}));
  if (!out) return out.error().full();
  return out->status.success() ? out->stdout_text : out->stdout_text + out->stderr_text;
}

// A profile of about 4 KB that leaves a little room in its last page, so
// that on a full tmpfs an append is cut short rather than refused whole.
std::string four_kb_profile() {
  std::string text;
  while (text.size() < 4000) text += "# a line of the user's own profile, kept as it is\n";
  return text;
}

// A failing disk while the block is appended: the profile is left as it was
// (a link stays a link and keeps its mode), every login shell still reads
// it, the error names the cause, and once there is room again the block is
// added whole and once. Runs in a mount namespace of its own, with a 64 KiB
// tmpfs and a read-only one.
void failing_disk_cases() {
  ASSERT_TRUE(korvane_testing::mount_tmpfs("/tmp/small", "64k"));
  ASSERT_TRUE(korvane_testing::mount_tmpfs("/tmp/ro", "1m"));
  ScopedEnv s("SHELL", std::nullopt);
  struct Case {
    const char* name;
    fs::path home;
    bool link;           // the profile is a link to a file beside the home
    std::string cause;   // how the error's chain ends
    bool full;           // the disk is full (else read-only)
  } cases[] = {
      {"full disk", "/tmp/small/a", false, "No space left on device", true},
      {"full disk, profile is a link", "/tmp/small/b", true, "No space left on device", true},
      {"read-only home", "/tmp/ro/home", false, "Read-only file system", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv h("HOME", c.home.string());
    const fs::path profile = c.home / ".profile";
    const fs::path file = c.link ? c.home.parent_path() / "dotfiles-profile" : profile;
    const std::string before = four_kb_profile();
    fs::create_directories(c.home);
    write_file(file, before, 0640);
    if (c.link) fs::create_symlink(file, profile);
    const fs::path dir = c.full ? c.home / "tool/bin" : fs::path("/tmp/tool/bin");
    fs::create_directories(dir);
    if (c.full) {
      ASSERT_TRUE(korvane_testing::fill_up((c.home.parent_path() / "fill").string()));
    } else {
      ASSERT_TRUE(korvane_testing::remount_read_only("/tmp/ro"));
    }

    auto failed = ensure_user_path_dir(dir);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().full().ends_with(": " + c.cause)) << failed.error().full();
    EXPECT_EQ(korvane_testing::read_file(file), before);
    EXPECT_EQ(fs::is_symlink(profile), c.link);
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0640));
    EXPECT_EQ(login_shell_answer(c.home), "ok\n");
    if (!c.full) continue;

    // Room again: the block goes in whole, once.
    fs::remove(c.home.parent_path() / "fill");
    ASSERT_TRUE(ensure_user_path_dir(dir));
    ASSERT_TRUE(ensure_user_path_dir(dir));
    std::string block = "\n# Korvane Startkit PATH\ncase \":$PATH:\" in\n  *:\"$HOME/tool/bin\":*) ;;\n"
                        "  *) export PATH=\"$PATH:$HOME/tool/bin\" ;;\nesac\n";
    EXPECT_EQ(korvane_testing::read_file(file), before + block);
    EXPECT_EQ(fs::is_symlink(profile), c.link);
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0640));
    EXPECT_EQ(login_shell_answer(c.home), "ok\n");
  }

  // A profile the call would have made is not left behind empty.
  ScopedEnv h("HOME", "/tmp/small/c");
  fs::create_directories("/tmp/small/c/tool/bin");
  ASSERT_TRUE(korvane_testing::fill_up("/tmp/small/fill"));
  ASSERT_FALSE(ensure_user_path_dir("/tmp/small/c/tool/bin"));
  EXPECT_FALSE(fs::exists("/tmp/small/c/.profile"));
}

TEST(Env, PathBlockLeavesTheProfileWholeOrAsItWasWhenTheDiskFails) {
  if (!korvane_testing::in_private_tmp()) return;
  ASSERT_TRUE(korvane_testing::namespace_is_new("mnt"));
  failing_disk_cases();
}

// What is left of a block of ours that an earlier write cut short is not the
// block: the folder still gets one, and a profile that ends in the
// beginning of this very block gets only the rest of it, so that login
// shells read it again.
TEST(Env, ABlockCutShortIsNotTheBlock) {
  TempDir home;
  ScopedEnv h("HOME", home.path().string());
  ScopedEnv s("SHELL", std::nullopt);
  const std::string block = "\n# Korvane Startkit PATH\ncase \":$PATH:\" in\n  *:\"$HOME/tool/bin\":*) ;;\n"
                            "  *) export PATH=\"$PATH:$HOME/tool/bin\" ;;\nesac\n";
  const std::string other = "\n# Korvane Startkit PATH\ncase \":$PATH:\" in\n  *:\"$HOME/other/bin\":*) ;;\n"
                            "  *) export PATH=\"$PATH:$HOME/other/bin\" ;;\nesac\n";
  const std::string mine = "# mine\n";
  struct Case {
    const char* name;
    std::string profile;
    std::string after;  // the profile afterwards
  } cases[] = {
      {"cut in the case line", mine + block.substr(0, 44), mine + block},
      {"cut after the folder's first mention", mine + block.substr(0, 80), mine + block},
      {"cut before esac", mine + block.substr(0, block.size() - 5), mine + block},
      {"cut in the comment line", mine + block.substr(0, 10), mine + block.substr(0, 10) + block},
      {"cut short, then a whole block of another folder", mine + block.substr(0, 80) + other,
       mine + block.substr(0, 80) + other + block},
      {"whole block", mine + block, mine + block},
      {"the user's own line", mine + "export PATH=\"$PATH:$HOME/tool/bin\"\n",
       mine + "export PATH=\"$PATH:$HOME/tool/bin\"\n"},
  };
  for (const auto& c : cases) {
    write_file(home / ".profile", c.profile);
    ASSERT_TRUE(ensure_user_path_dir(home / "tool/bin")) << c.name;
    EXPECT_EQ(korvane_testing::read_file(home / ".profile"), c.after) << c.name;
  }
  // Completed, the profile reads in a login shell again.
  write_file(home / ".profile", mine + block.substr(0, 44));
  EXPECT_NE(login_shell_answer(home.path()), "ok\n");
  ASSERT_TRUE(ensure_user_path_dir(home / "tool/bin"));
  EXPECT_EQ(login_shell_answer(home.path()), "ok\n");
}

TEST(Env, ResolvesAnNpmBinary) {
  TempDir dir;
  fs::path bin = dir / "node_modules/.bin";
  fs::create_directories(bin);
  write_file(dir / "node_modules/pkg/cli.js", "x");
  fs::create_symlink("../pkg/cli.js", bin / "tool");
  fs::create_symlink("../pkg/gone.js", bin / "dangling");
  auto ok = resolve_npm_bin_in_dir(dir.path(), "tool");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, fs::canonical(dir / "node_modules/pkg/cli.js"));
  for (const char* name : {"dangling", "missing"}) {
    auto r = resolve_npm_bin_in_dir(dir.path(), name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), std::string("npm binary '") + name + "' not found at \"" + (bin / name).string() +
                                       "\". Run onboarding to install it.");
  }
}

}  // namespace
