// The shell-profile editor: which start-up file a login shell reads, and the
// PATH block that puts a folder on the PATH of every later login shell. The
// outcome is checked the way the user meets it: a new login shell (bash, sh,
// and zsh where it is installed) started with nothing of this process's
// environment, its PATH, its exit status and its standard error.
#include "process/command.hpp"
#include "process/env.hpp"
#include "process/shell_profile.hpp"
#include "testing/fixtures.hpp"
#include "testing/log_capture.hpp"
#include "testing/namespaces.hpp"
#include "testing/private_tmp.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace common::process;
using namespace common::process::env;
using korvane_testing::ScopedEnv;
using korvane_testing::TempDir;
using korvane_testing::write_file;
using korvane_testing::write_script;

// The PATH step with a login shell whose environment is `login` (by default
// one that has no PATH and no ZDOTDIR of its own).
common::Result<void> add_to_path(const fs::path& dir, const EnvMap& login = {}) {
  return ensure_user_path_dir(dir, login);
}

// What a new login shell makes of the user's start-up files.
struct LoginAnswer {
  bool ok = false;       // exited 0
  std::string out, err;  // its standard output and standard error
};

// Starts `shell` as a login shell in `home` with nothing of this process's
// environment but HOME and `extra` ("NAME=value"), running `script`. zsh
// reads .zshrc only when interactive, so it gets -ilc (as the login shell
// behind the enriched environment does); the others -lc.
LoginAnswer login_shell(const std::string& shell, const fs::path& home, const std::string& script,
                        const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args{"-i", "HOME=" + home.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  const bool zsh = fs::path(shell).filename().string().find("zsh") != std::string::npos;
  args.insert(args.end(), {shell, zsh ? "-ilc" : "-lc", script});
  auto out = run(Command("/usr/bin/env").args(args));
  if (!out) return {false, "", "cannot run " + shell + ": " + out.error().full()};
  return {out->status.success(), out->stdout_text, out->stderr_text};
}

// The PATH of a new login shell.
LoginAnswer login_path(const std::string& shell, const fs::path& home, const std::vector<std::string>& extra = {}) {
  return login_shell(shell, home, "printf %s \"$PATH\"", extra);
}

bool has_entry(const std::string& path, const fs::path& folder) {
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find(':', pos);
    if (end == std::string::npos) end = path.size();
    std::string entry = path.substr(pos, end - pos);
    if (entry.ends_with('/')) entry.pop_back();
    if (entry == folder.string()) return true;
    pos = end + 1;
  }
  return false;
}

// zsh, where it is installed (the test machines install it; elsewhere its
// login-shell checks are left out).
const std::optional<std::string>& installed_zsh() {
  static const std::optional<std::string> zsh = []() -> std::optional<std::string> {
    auto found = find_program("zsh");
    if (!found) return std::nullopt;
    return found->string();
  }();
  return zsh;
}

// Checks that every shell in `shells` reads the profile of `home` at login
// without a complaint and has each of `on` on its PATH and none of `off`.
void expect_login_shells(const std::vector<std::string>& shells, const fs::path& home,
                         const std::vector<fs::path>& on, const std::vector<fs::path>& off = {},
                         const std::vector<std::string>& extra = {}) {
  for (const auto& shell : shells) {
    SCOPED_TRACE(shell);
    const LoginAnswer a = login_path(shell, home, extra);
    EXPECT_TRUE(a.ok) << a.err;
    EXPECT_EQ(a.err, "");
    for (const auto& f : on) EXPECT_TRUE(has_entry(a.out, f)) << f << " not on " << a.out;
    for (const auto& f : off) EXPECT_FALSE(has_entry(a.out, f)) << f << " on " << a.out;
  }
}

// The profile is the file the user's login shell reads: for bash the first
// of .bash_profile, .bash_login and .profile that bash would find (a new
// .bash_profile would hide the others from it), and only when there is none
// a new one: .profile on Linux, which sh and the display manager read too,
// .bash_profile elsewhere.
TEST(ShellProfile, ProfileIsTheFileTheLoginShellReads) {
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
      EXPECT_EQ(shell_profile_in(home.path(), c.shell, "", platform), home / expected) << label;
      auto chosen = shell_profile_path({}, platform);
      ASSERT_TRUE(chosen) << label;
      EXPECT_EQ(*chosen, home / expected) << label;
    }
  }
}

TEST(ShellProfile, PathBlockIsWrittenOnceAndWorksWhenSourced) {
  TempDir home;
  ScopedEnv h("HOME", home.path().string());
  ScopedEnv s("SHELL", "/bin/zsh");
  fs::path dir = home / ".npm-global/bin";
  ASSERT_TRUE(add_to_path(dir));
  EXPECT_TRUE(fs::is_directory(dir));
  std::string expected = "\n# Korvane Startkit PATH\ncase \":$PATH:\" in\n  *:\"$HOME/.npm-global/bin\":*) ;;\n"
                         "  *) export PATH=\"$PATH:$HOME/.npm-global/bin\" ;;\nesac\n";
  EXPECT_EQ(korvane_testing::read_file(home / ".zshrc"), expected);
  ASSERT_TRUE(add_to_path(dir));
  EXPECT_EQ(korvane_testing::read_file(home / ".zshrc"), expected);

  // Sourced twice by sh: the folder is added once.
  auto out = run(Command("/bin/sh")
                     .args({"-c", ". \"$HOME/.zshrc\"; . \"$HOME/.zshrc\"; printf %s \"$PATH\""})
                     .env({{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}}));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_text, "/usr/bin:/bin:" + dir.string());
}

TEST(ShellProfile, PathBlockForHomeAndForAnOddPathOutsideIt) {
  TempDir home;
  TempDir other;
  ScopedEnv h("HOME", home.path().string());
  ScopedEnv s("SHELL", std::nullopt);
  ASSERT_TRUE(add_to_path(home.path()));
  EXPECT_EQ(korvane_testing::read_file(home / ".profile"),
            "\n# Korvane Startkit PATH\ncase \":$PATH:\" in\n  *:\"$HOME\":*) ;;\n  *) export PATH=\"$PATH:$HOME\" ;;\nesac\n");

  EXPECT_EQ(escape_double_quoted_shell_path(R"(a\b"c`d$e)"), R"(a\\b\"c\`d\$e)");
  fs::path odd = other / "we\"ird $dir`x`";
  ASSERT_TRUE(add_to_path(odd));
  std::string text = korvane_testing::read_file(home / ".profile");
  std::string escaped = other.path().string() + "/we\\\"ird \\$dir\\`x\\`";
  EXPECT_NE(text.find("  *:\"" + escaped + "\":*) ;;\n"), std::string::npos) << text;
  auto out = run(Command("/bin/sh")
                     .args({"-c", ". \"$HOME/.profile\"; printf %s \"$PATH\""})
                     .env({{"HOME", home.path().string()}, {"PATH", "/bin"}}));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_text, "/bin:" + home.path().string() + ":" + odd.string());
}

TEST(ShellProfile, PathBlockErrors) {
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
    auto r = add_to_path(home / "bin");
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
  const fs::path profile = shell_profile_path({}).value();
  const fs::path dir = common::config::home_dir() / "tool/bin";
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(profile, ec);
    fs::remove_all(aside_root, ec);
    fs::create_directories(aside_root);
    if (!c.plant(profile, aside_root)) continue;
    std::string before = c.untouched.empty() ? "" : korvane_testing::read_file(aside_root / c.untouched);
    auto r = add_to_path(dir);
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
    auto chosen = shell_profile_path({});
    ASSERT_FALSE(chosen) << c.why;
    EXPECT_EQ(chosen.error().full(), chain);
    auto r = add_to_path("/tmp/tool/bin");
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().full(), chain);
    EXPECT_EQ(entries(), before) << c.why;
    EXPECT_EQ(korvane_testing::read_file("/tmp/.profile"), "# someone's\n") << c.why;
  }
  fs::remove("/tmp/.profile");
}

TEST(ShellProfile, WithoutAHomeThePathBlockFailsAndWritesNothingInTmp) {
  if (!korvane_testing::in_private_tmp()) return;
  ASSERT_TRUE(korvane_testing::namespace_is_new("mnt"));
  no_home_cases();
}

// In a real home a profile may be a link (dotfile managers): it is followed,
// but what it leads to must be a plain file of the user.
TEST(ShellProfile, ProfileInAHomeMayBeALinkToAFileOfTheUser) {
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
      {"link to /dev/zero",
       [](auto& p, auto&) {
         fs::create_symlink("/dev/zero", p);
         return true;
       },
       false, ""},
  };
  run_profile_cases(cases, home / "dotfiles");

  // A profile of another user that names the folder already is read and
  // left alone.
  write_file(home / ".bash_profile", "export PATH=\"$PATH:$HOME/tool/bin\"\n");
  if (give_away(home / ".bash_profile")) {
    EXPECT_TRUE(add_to_path(home / "tool/bin"));
    EXPECT_EQ(korvane_testing::read_file(home / ".bash_profile"), "export PATH=\"$PATH:$HOME/tool/bin\"\n");
  }
  fs::remove(home / ".bash_profile");

  // Through the link, the block lands in the file it leads to.
  fs::create_directories(home / "dotfiles");
  write_file(home / "dotfiles/bash_profile", "# managed\n");
  fs::create_symlink(home / "dotfiles/bash_profile", home / ".bash_profile");
  ASSERT_TRUE(add_to_path(home / "tool/bin"));
  EXPECT_TRUE(fs::is_symlink(home / ".bash_profile"));
  EXPECT_EQ(korvane_testing::read_file(home / "dotfiles/bash_profile"), "# managed\n" + kToolBlock);
}

// A link to nothing is no directory: it is neither taken as there nor put
// on PATH as if it were.
TEST(ShellProfile, PathBlockRefusesADirectoryThatIsALinkToNothing) {
  TempDir home;
  ScopedEnv h("HOME", home.path().string());
  ScopedEnv s("SHELL", "/bin/bash");
  fs::create_symlink(home / "gone", home / "bin");
  auto r = add_to_path(home / "bin");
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

    auto failed = add_to_path(dir);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().full().ends_with(": " + c.cause)) << failed.error().full();
    EXPECT_EQ(korvane_testing::read_file(file), before);
    EXPECT_EQ(fs::is_symlink(profile), c.link);
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0640));
    EXPECT_EQ(login_shell_answer(c.home), "ok\n");
    if (!c.full) continue;

    // Room again: the block goes in whole, once.
    fs::remove(c.home.parent_path() / "fill");
    ASSERT_TRUE(add_to_path(dir));
    ASSERT_TRUE(add_to_path(dir));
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
  ASSERT_FALSE(add_to_path("/tmp/small/c/tool/bin"));
  EXPECT_FALSE(fs::exists("/tmp/small/c/.profile"));
}

TEST(ShellProfile, PathBlockLeavesTheProfileWholeOrAsItWasWhenTheDiskFails) {
  if (!korvane_testing::in_private_tmp()) return;
  ASSERT_TRUE(korvane_testing::namespace_is_new("mnt"));
  failing_disk_cases();
}

// What is left of a block of ours that an earlier write cut short is not the
// block: the folder still gets one. A profile that ends in the beginning of
// this very block gets only the rest of it, and such a beginning before
// another block is completed where it stands, so that login shells read the
// profile again.
TEST(ShellProfile, ABlockCutShortIsNotTheBlock) {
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
      {"cut short, then a whole block of another folder", mine + block.substr(0, 80) + other, mine + block + other},
      {"whole block", mine + block, mine + block},
      {"the user's own line", mine + "export PATH=\"$PATH:$HOME/tool/bin\"\n",
       mine + "export PATH=\"$PATH:$HOME/tool/bin\"\n"},
  };
  for (const auto& c : cases) {
    write_file(home / ".profile", c.profile);
    ASSERT_TRUE(add_to_path(home / "tool/bin")) << c.name;
    EXPECT_EQ(korvane_testing::read_file(home / ".profile"), c.after) << c.name;
  }
  // Completed, the profile reads in a login shell again.
  write_file(home / ".profile", mine + block.substr(0, 44));
  EXPECT_NE(login_shell_answer(home.path()), "ok\n");
  ASSERT_TRUE(add_to_path(home / "tool/bin"));
  EXPECT_EQ(login_shell_answer(home.path()), "ok\n");
}


// "Already on PATH" is a line of the profile that runs and assigns PATH a
// value holding the folder as a whole entry. A comment, a longer folder that
// begins with this one, a mention that is not a PATH entry, a line that only
// names PATH beside the folder, and the login shell's own PATH (an
// interactive shell's, which holds what ~/.bashrc adds and `bash -lc` never
// reads) leave the folder off, and the block is added; a whole entry needs
// nothing. Afterwards every login shell that reads the profile does so
// without a complaint and has the folder on PATH.
TEST(ShellProfile, TheFolderCountsAsThereOnlyWhenALineOfTheProfileAssignsItToPath) {
  struct Case {
    const char* name;
    std::string profile;     // "{home}" stands for the home's path
    std::string folder;      // below the home
    std::string login_path;  // the login shell's PATH ("{home}" as above)
    bool written;            // the block is added
    const char* shell = "/bin/bash";
  } cases[] = {
      {"a commented-out line naming a longer folder", "# export PATH=\"$HOME/.npm-global/bin-old:$PATH\"\n",
       ".npm-global/bin", "/usr/bin:/bin", true},
      {"a longer folder that begins with this one", "PATH=\"$HOME/bin/go/bin:$PATH\"\n", "bin", "/usr/bin:/bin", true},
      {"a whole entry, commented out", "#export PATH=\"$PATH:$HOME/tool/bin\"\n", "tool/bin", "", true},
      {"a whole entry in a comment after a command", "export EDITOR=vi  # PATH=\"$HOME/tool/bin:$PATH\"\n",
       "tool/bin", "", true},
      {"mentions that are not PATH entries", "alias t=\"$HOME/tool/bin/t\"\nTOOLS=$HOME/tool/bin\n", "tool/bin", "", true},
      {"a longer folder on the login shell's PATH", "", "tool/bin", "/usr/bin:{home}/tool/bin-old", true},
      {"on the login shell's PATH only", "# mine\n", "tool/bin", "/usr/bin:{home}/tool/bin:/bin", true},
      {"another variable whose name ends in PATH", "export NODE_PATH=\"$HOME/.npm-global/bin\"\n",
       ".npm-global/bin", "", true},
      {"a line that names PATH beside the folder", "echo \"add $HOME/tool/bin to your PATH\" >/dev/null\n",
       "tool/bin", "", true},
      {"PATH assigned on the line, the folder in another variable",
       "PATH=\"/usr/bin:$PATH\"; TOOLS=\"$HOME/tool/bin\"\n", "tool/bin", "", true},
      {"a PATH assignment that is an argument", "printf '%s\\n' PATH=\"$HOME/tool/bin\" >/dev/null\n", "tool/bin",
       "", true},
      {"a whole entry", "# mine\nexport PATH=\"$HOME/tool/bin:$PATH\"\n", "tool/bin", "", false},
      {"a whole entry by its full path, with a slash after it", "PATH={home}/tool/bin/:$PATH\n", "tool/bin", "",
       false},
      {"a whole entry after then", "if [ -d \"$HOME/tool\" ]; then PATH=\"$HOME/tool/bin:$PATH\"; fi\n", "tool/bin",
       "", false},
      {"a whole entry after &&", "[ -d \"$HOME/tool\" ] && export PATH=\"$PATH:$HOME/tool/bin\"\n", "tool/bin", "",
       false},
      {"zsh's path array", "path=($HOME/tool/bin $path)\n", "tool/bin", "", false, "/bin/zsh"},
      {"zsh's path array, appended to", "path+=($HOME/tool/bin)\n", "tool/bin", "", false, "/bin/zsh"},
      {"zsh's path array naming a longer folder", "path+=($HOME/tool/bin-old)\n", "tool/bin", "", true, "/bin/zsh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    ScopedEnv h("HOME", home.path().string());
    ScopedEnv s("SHELL", c.shell);
    ScopedEnv z("ZDOTDIR", std::nullopt);
    auto with_home = [&](std::string text) {
      for (auto at = text.find("{home}"); at != std::string::npos; at = text.find("{home}"))
        text.replace(at, 6, home.path().string());
      return text;
    };
    const bool zsh = std::string_view(c.shell).ends_with("zsh");
    const fs::path profile = home / (zsh ? ".zshrc" : ".profile");
    const std::string before = with_home(c.profile);
    write_file(profile, before);
    const fs::path folder = home / c.folder;
    ASSERT_TRUE(add_to_path(folder, {{"PATH", with_home(c.login_path)}}));
    EXPECT_TRUE(fs::is_directory(folder));
    const std::string block = path_block("$HOME/" + c.folder);
    EXPECT_EQ(korvane_testing::read_file(profile), c.written ? before + block : before);
    if (!zsh) {
      expect_login_shells({"bash", "sh"}, home.path(), {folder});
    } else if (installed_zsh()) {
      expect_login_shells({*installed_zsh()}, home.path(), {folder});
    }
  }
}

// A ":" in the folder's path (in the home's name, or in npm's prefix) would
// split it into two PATH entries, the second relative to whatever directory
// a shell is in. Such a folder is refused with an error that says why, and
// nothing is made or written.
TEST(ShellProfile, AFolderWithAColonIsRefusedAndNothingIsWritten) {
  TempDir root;
  ScopedEnv s("SHELL", "/bin/bash");
  struct Case {
    const char* name;
    fs::path home, folder;
  } cases[] = {
      {"a home with a colon", root / "h17:evil", root / "h17:evil/.npm-global/bin"},
      {"npm's prefix with a colon", root / "home", root / "home/a:b/bin"},
      {"a folder outside the home", root / "home2", root / "opt/x:y/bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(c.home);
    write_file(c.home / ".profile", "# mine\n");
    ScopedEnv h("HOME", c.home.string());
    const auto before = korvane_testing::entries_of(c.home);
    auto r = add_to_path(c.folder);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "cannot put \"" + c.folder.string() +
                                    "\" on PATH: its path holds \":\", which splits it into two PATH entries");
    EXPECT_EQ(korvane_testing::read_file(c.home / ".profile"), "# mine\n");
    EXPECT_EQ(korvane_testing::entries_of(c.home), before);
    EXPECT_FALSE(fs::exists(c.folder));
  }
}

// zsh reads .zshrc from ZDOTDIR when that is set, never from the home: the
// block goes where the user's zsh reads it, whether ZDOTDIR comes from the
// program's environment or only from the login shell's (a ~/.zshenv that
// sets it), the login shell's winning.
TEST(ShellProfile, ZshWithZdotdirGetsTheBlockWhereItReadsIt) {
  struct Case {
    const char* name;
    std::optional<std::string> own;    // the program's ZDOTDIR, below the home
    std::optional<std::string> login;  // the login shell's, below the home
    std::string zshrc;                 // the file that gets the block, below the home
  } cases[] = {
      {"ZDOTDIR in the program's environment", ".config/zsh", std::nullopt, ".config/zsh/.zshrc"},
      {"ZDOTDIR only in the login shell's", std::nullopt, ".config/zsh", ".config/zsh/.zshrc"},
      {"both, the login shell's wins", "first", ".config/zsh", ".config/zsh/.zshrc"},
      {"no ZDOTDIR", std::nullopt, std::nullopt, ".zshrc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    ScopedEnv h("HOME", home.path().string());
    ScopedEnv s("SHELL", "/bin/zsh");
    auto below = [&](const std::optional<std::string>& rest) -> std::optional<std::string> {
      if (!rest) return std::nullopt;
      return (home / *rest).string();
    };
    ScopedEnv z("ZDOTDIR", below(c.own));
    // Where zsh meets ZDOTDIR: the program hands its own on, and the
    // .zshenv zsh reads first sets the login shell's.
    std::vector<std::string> extra;
    if (c.own) extra.push_back("ZDOTDIR=" + *below(c.own));
    if (c.login) {
      write_file((c.own ? home / *c.own : home.path()) / ".zshenv", "export ZDOTDIR=\"$HOME/" + *c.login + "\"\n");
    }
    EnvMap login{{"PATH", "/usr/bin:/bin"}};
    if (c.login) login["ZDOTDIR"] = *below(c.login);
    const fs::path folder = home / "tool/bin";
    ASSERT_TRUE(add_to_path(folder, login));
    EXPECT_EQ(korvane_testing::read_file(home / c.zshrc), path_block("$HOME/tool/bin"));
    if (c.zshrc != ".zshrc") {
      EXPECT_FALSE(fs::exists(home / ".zshrc"));
    }
    if (installed_zsh()) expect_login_shells({*installed_zsh()}, home.path(), {folder}, {}, extra);
  }
}

// ZDOTDIR is where zsh takes its .zshrc from, so the block goes there only
// when it is an absolute folder of the user's own (or would be made in one).
// A relative value (a different folder in every directory zsh starts in),
// another user's folder, a link to one, or a folder others can write to
// fails the step with an error that names ZDOTDIR, and nothing is made or
// written, neither there nor in the home. Without zsh as the user's shell
// ZDOTDIR is not looked at.
TEST(ShellProfile, AZdotdirNotOfTheUsersOwnFailsThePathStep) {
  TempDir root;
  struct Case {
    const char* name;
    std::string zdotdir;  // "{root}" stands for the test's folder
    bool in_login_env;    // else the program's own
    std::string why;      // how the error ends ("" when the step succeeds)
    const char* shell = "/bin/zsh";
  } cases[] = {
      {"relative, the program's", "rel", false, "ZDOTDIR is not an absolute path: \"rel\", so the .zshrc that zsh reads is not known"},
      {"relative, the login shell's", ".config/zsh", true,
       "ZDOTDIR is not an absolute path: \".config/zsh\", so the .zshrc that zsh reads is not known"},
      {"another user's folder", "{root}/theirs", true,
       "ZDOTDIR \"{root}/theirs\" is not a folder of the user's own: it belongs to another user, so no .zshrc is "
       "written there"},
      {"a folder below another user's, to be made", "{root}/theirs/zsh", true,
       "ZDOTDIR \"{root}/theirs/zsh\" is not a folder of the user's own (at \"{root}/theirs\"): it belongs to another "
       "user, so no .zshrc is written there"},
      {"a link to another user's folder", "{root}/link", false,
       "ZDOTDIR \"{root}/link\" is not a folder of the user's own (at \"{root}/theirs\"): it belongs to another user, "
       "so no .zshrc is written there"},
      {"a folder everyone can write to", "{root}/open", true,
       "ZDOTDIR \"{root}/open\" is not a folder of the user's own: other users can write to it, so no .zshrc is "
       "written there"},
      {"a file", "{root}/file", true,
       "ZDOTDIR \"{root}/file\" is not a folder of the user's own: it is not a directory, so no .zshrc is written "
       "there"},
      {"relative, bash the user's shell", "rel", false, "", "/bin/bash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(root.path(), ec);
    fs::create_directories(root / "home");
    fs::create_directories(root / "theirs");
    if (!give_away(root / "theirs")) GTEST_SKIP() << "cannot give a folder to another user here";
    fs::create_symlink(root / "theirs", root / "link");
    fs::create_directories(root / "open");
    fs::permissions(root / "open", fs::perms::all);
    write_file(root / "file", "");
    auto with_root = [&](std::string text) {
      for (auto at = text.find("{root}"); at != std::string::npos; at = text.find("{root}"))
        text.replace(at, 6, root.path().string());
      return text;
    };
    const std::string zdotdir = with_root(c.zdotdir);
    ScopedEnv h("HOME", (root / "home").string());
    ScopedEnv s("SHELL", c.shell);
    ScopedEnv z("ZDOTDIR", c.in_login_env ? std::nullopt : std::optional<std::string>(zdotdir));
    EnvMap login{{"PATH", "/usr/bin:/bin"}};
    if (c.in_login_env) login["ZDOTDIR"] = zdotdir;
    const auto before = korvane_testing::entries_of(root.path());
    auto r = add_to_path(root / "home/tool/bin", login);
    if (c.why.empty()) {
      ASSERT_TRUE(r) << r.error().full();
      EXPECT_EQ(korvane_testing::read_file(root / "home/.profile"), path_block("$HOME/tool/bin"));
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), with_root(c.why));
    EXPECT_EQ(korvane_testing::entries_of(root.path()), before);
    for (const char* place : {"home", "theirs", "open"}) {
      EXPECT_TRUE(korvane_testing::entries_of(root / place).empty()) << place;
    }
  }
}

// Through the login shell behind the enriched environment: a ~/.zshenv that
// sets ZDOTDIR reaches the PATH step, which puts the block into the .zshrc
// zsh reads. Where zsh is not installed, a stand-in login shell reads the
// .zshenv as zsh would.
TEST(ShellProfile, ZdotdirSetInZshenvReachesThePathStepThroughTheLoginShell) {
  TempDir home;
  TempDir tools;
  ScopedEnv h("HOME", home.path().string());
  ScopedEnv z("ZDOTDIR", std::nullopt);
  const std::string zsh = installed_zsh().value_or(
      write_script(tools.path(), "zsh", "[ \"$1\" = -ilc ] || exit 1\n. \"$HOME/.zshenv\"\nexec env -0\n").string());
  ScopedEnv s("SHELL", zsh);
  write_file(home / ".zshenv", "export ZDOTDIR=\"$HOME/.config/zsh\"\n");
  reset_enriched_env();
  struct Reset {
    ~Reset() { reset_enriched_env(); }
  } reset;
  ASSERT_EQ(enriched_env().count("ZDOTDIR"), 1u);
  const fs::path folder = home / ".npm-global/bin";
  ASSERT_TRUE(ensure_user_path_dir(folder));
  EXPECT_EQ(korvane_testing::read_file(home / ".config/zsh/.zshrc"), path_block("$HOME/.npm-global/bin"));
  EXPECT_FALSE(fs::exists(home / ".zshrc"));
  if (installed_zsh()) expect_login_shells({zsh}, home.path(), {folder});
}

// A block of ours that an earlier write left unfinished (no "esac") breaks
// every login shell once anything comes after it. Whatever folder it names,
// it is repaired before the new block goes in: completed when what is left
// names its folder whole, taken out when it does not (or names one with a
// ":"); the user's lines after it stay. Every login shell then reads the
// profile without a complaint, with both folders on PATH where the other one
// could be completed.
TEST(ShellProfile, UnfinishedBlocksOfOursAreRepairedWhateverFolderTheyName) {
  const std::string mine = "# mine\nexport EDITOR=vi\n";
  const std::string other = path_block("$HOME/other/bin");
  const std::string ours = path_block("$HOME/tool/bin");
  const std::string colon = path_block("$HOME/a:b/bin");
  const std::string users_case = "case \"$TERM\" in\n  xterm*) export KORVANE_TERM=1 ;;\nesac\n";
  auto cut = [](const std::string& block, std::string_view at, std::size_t past = 0) {
    return block.substr(0, block.find(at) + past);
  };
  struct Case {
    const char* name;
    std::string profile;
    std::string after;  // the profile afterwards
    bool other_on_path;
  } cases[] = {
      {"cut before esac", mine + cut(other, "esac"), mine + other + ours, true},
      {"cut in the export line", mine + cut(other, "export", 8), mine + other + ours, true},
      {"cut after the folder's first mention", mine + cut(other, "\":*)", 1), mine + other + ours, true},
      {"cut in the folder's first mention", mine + cut(other, "other/bin", 3), mine + ours, false},
      {"cut after the comment line", mine + cut(other, "case"), mine + ours, false},
      {"cut before esac, the user's lines after it", mine + cut(other, "esac") + "export LATER=1\n",
       mine + other + "export LATER=1\n" + ours, true},
      {"cut before esac, then a whole block of ours", mine + cut(other, "esac") + ours, mine + other + ours, true},
      {"cut before esac, then a case of the user's", mine + cut(other, "esac") + users_case,
       mine + other + users_case + ours, true},
      {"cut after the case line, then a case of the user's", mine + cut(other, "  *:") + users_case,
       mine + users_case + ours, false},
      {"naming a folder with a colon", mine + cut(colon, "esac"), mine + ours, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    ScopedEnv h("HOME", home.path().string());
    ScopedEnv s("SHELL", std::nullopt);
    write_file(home / ".profile", c.profile);
    // As it was, the profile does not read once the block comes on.
    if (c.profile.find("\ncase ") != std::string::npos) {
      EXPECT_FALSE(login_path("sh", home.path()).ok);
    }
    ASSERT_TRUE(add_to_path(home / "tool/bin"));
    EXPECT_EQ(korvane_testing::read_file(home / ".profile"), c.after);
    const fs::path other_bin = home / "other/bin";
    expect_login_shells({"bash", "sh"}, home.path(), c.other_on_path ? std::vector<fs::path>{home / "tool/bin", other_bin}
                                                                     : std::vector<fs::path>{home / "tool/bin"},
                        c.other_on_path ? std::vector<fs::path>{} : std::vector<fs::path>{other_bin});
  }
}

// The profile is checked with the syntax check of each shell that reads it
// (`sh -n`, which runs nothing of it). An edit after which a shell that read
// the profile no longer does is put back, and the step fails saying so; a
// profile that did not read before the edit either (the user's own fault,
// which the edit cannot mend) gets the whole block and the step succeeds,
// with a warning in the log. Here a stand-in `sh` refuses any profile that
// holds the block.
TEST(ShellProfile, AnEditAfterWhichTheProfileNoLongerReadsIsPutBack) {
  TempDir tools;
  write_script(tools.path(), "sh",
               "if [ \"$1\" = -n ] && grep -q 'Korvane Startkit PATH' \"$2\"; then\n"
               "  echo \"$2: 9: Syntax error\" >&2; exit 2\nfi\nexec /bin/sh \"$@\"\n");
  ScopedEnv s("SHELL", std::nullopt);
  struct Case {
    const char* name;
    std::optional<std::string> profile;  // nullopt: none yet
    bool strict_sh;                      // the stand-in sh that refuses the block
    bool fails;
  } cases[] = {
      {"a profile that read before", std::string("# mine\n"), true, true},
      {"a profile made new", std::nullopt, true, true},
      {"a profile that did not read before either", std::string("# mine\nif true; then\n"), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    ScopedEnv h("HOME", home.path().string());
    ScopedEnv p("PATH", c.strict_sh ? tools.path().string() + ":/usr/bin:/bin" : std::string("/usr/bin:/bin"));
    if (c.profile) write_file(home / ".profile", *c.profile);
    korvane_testing::LogCapture log;
    auto r = add_to_path(home / "tool/bin");
    const fs::path profile = home / ".profile";
    if (c.fails) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().full(), "updating shell profile \"" + profile.string() +
                                      "\": sh cannot read the profile with the PATH block added, so it is left as "
                                      "it was: " + profile.string() + ": 9: Syntax error");
      EXPECT_EQ(fs::exists(profile), c.profile.has_value());
      if (c.profile) {
        EXPECT_EQ(korvane_testing::read_file(profile), *c.profile);
      }
      continue;
    }
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(korvane_testing::read_file(profile), *c.profile + path_block("$HOME/tool/bin"));
    const auto messages = log.messages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
      return m.find("as it did not before the PATH block was added") != std::string::npos;
    })) << ::testing::PrintToString(messages);
  }
}

// An edit of the user's that lands while the edited profile is checked (an
// editor saving in place or by renaming a new file over it, with or without
// the block) is never overwritten with the older text: the profile is put
// back only while it still holds what the step wrote, and otherwise the step
// fails saying the profile changed and leaves it as it is. Here a stand-in
// `sh` refuses any profile that holds the block and makes the user's edit
// while it checks.
TEST(ShellProfile, AnEditOfTheUsersDuringTheCheckIsNeverPutBackOver) {
  const std::string mine = "# mine\n";
  const std::string theirs = "export EDITOR=nano\n";
  const std::string block = path_block("$HOME/tool/bin");
  struct Case {
    const char* name;
    std::string edit;   // shell commands on the profile "$2"
    std::string after;  // the profile afterwards
  } cases[] = {
      {"appended in place", "printf '" + theirs + "' >> \"$2\"", mine + block + theirs},
      {"saved by a rename", "cp \"$2\" \"$2.new\" && printf '" + theirs + "' >> \"$2.new\" && mv \"$2.new\" \"$2\"",
       mine + block + theirs},
      {"written over in place without the block", "printf '" + mine + theirs + "' > \"$2\"", mine + theirs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tools;
    write_script(tools.path(), "sh",
                 "if [ \"$1\" = -n ] && grep -q 'Korvane Startkit PATH' \"$2\"; then\n"
                 "  case \"$2\" in */.profile) " + c.edit + " ;; esac\n"
                 "  echo \"$2: 9: Syntax error\" >&2; exit 2\nfi\nexec /bin/sh \"$@\"\n");
    TempDir home;
    ScopedEnv h("HOME", home.path().string());
    ScopedEnv s("SHELL", std::nullopt);
    ScopedEnv p("PATH", tools.path().string() + ":/usr/bin:/bin");
    const fs::path profile = home / ".profile";
    write_file(profile, mine);
    auto r = add_to_path(home / "tool/bin");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "updating shell profile \"" + profile.string() +
                                    "\": sh cannot read the profile with the PATH block added: " + profile.string() +
                                    ": 9: Syntax error; the profile changed while it was checked, so it is left as "
                                    "it is");
    EXPECT_EQ(korvane_testing::read_file(profile), c.after);
  }
}

// A file of more than 4 MiB at the profile's name is no start-up file: the
// step fails saying so and leaves it as it is, instead of reading it all
// into memory (a file of gigabytes would end the program). One of exactly
// 4 MiB is still a profile and gets the block.
TEST(ShellProfile, AProfileLargerThanAStartUpFileIsLeftAsItIs) {
  const std::size_t limit = std::size_t{4} << 20;
  struct Case {
    const char* name;
    std::size_t size;
    bool written;
  } cases[] = {
      {"one byte more than 4 MiB", limit + 1, false},
      {"four times 4 MiB", 4 * limit, false},
      {"exactly 4 MiB", limit, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    ScopedEnv h("HOME", home.path().string());
    ScopedEnv s("SHELL", std::nullopt);
    const fs::path profile = home / ".profile";
    std::string text;
    text.reserve(c.size);
    const std::string line = "# a line of a very long profile\n";
    while (text.size() + line.size() <= c.size) text += line;
    text.append(c.size - text.size(), '#');
    text.back() = '\n';
    write_file(profile, text);
    auto r = add_to_path(home / "tool/bin");
    if (c.written) {
      ASSERT_TRUE(r) << r.error().full();
      EXPECT_EQ(korvane_testing::read_file(profile), text + path_block("$HOME/tool/bin"));
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "shell profile \"" + profile.string() +
                                    "\" holds more than 4 MiB, more than a start-up file does, so it is left as it is");
    EXPECT_TRUE(korvane_testing::read_file(profile) == text) << "the profile changed";
  }
}

}  // namespace
