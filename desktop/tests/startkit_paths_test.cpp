#include "startkit/paths.hpp"

#include "testing/fixtures.hpp"
#include "testing/private_tmp.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace sk = korvane_desktop::startkit;
using korvane_testing::mode_of;
using korvane_testing::TempDir;

TEST(StartkitRoot, PicksTheFirstCandidateThatExists) {
  TempDir tmp;
  const fs::path bundle_exe = tmp / "App.app/Contents/MacOS/korvane";
  const fs::path plain_exe = tmp / "bin/korvane";
  fs::create_directories(bundle_exe.parent_path());
  fs::create_directories(plain_exe.parent_path());

  // Nothing exists: the first candidate anyway.
  EXPECT_EQ(sk::startkit_root_for_executable(plain_exe), tmp / "bin/_up_/resources/startkit");

  // Third candidate beside a plain executable.
  fs::create_directories(tmp / "bin/resources/startkit");
  EXPECT_EQ(sk::startkit_root_for_executable(plain_exe), tmp / "bin/resources/startkit");
  // The first wins over the third.
  fs::create_directories(tmp / "bin/_up_/resources/startkit");
  EXPECT_EQ(sk::startkit_root_for_executable(plain_exe), tmp / "bin/_up_/resources/startkit");

  // Inside an application bundle: the bundle's resource folder.
  fs::create_directories(tmp / "App.app/Contents/Resources/_up_/resources/startkit");
  EXPECT_EQ(sk::startkit_root_for_executable(bundle_exe),
            tmp / "App.app/Contents/MacOS/../Resources/_up_/resources/startkit");

  // Any kind of entry counts, a dangling symbolic link too.
  const fs::path other_exe = tmp / "other/korvane";
  fs::create_directories(tmp / "other/resources");
  fs::create_symlink(tmp / "nowhere", tmp / "other/resources/startkit");
  EXPECT_EQ(sk::startkit_root_for_executable(other_exe), tmp / "other/resources/startkit");
}

TEST(StartkitRoot, UnknownExecutableUsesTheCurrentDirectory) {
  TempDir tmp;
  const fs::path old_cwd = fs::current_path();
  fs::current_path(tmp.path());
  EXPECT_EQ(sk::startkit_root_for_executable(std::nullopt), fs::path("./_up_/resources/startkit"));
  EXPECT_EQ(sk::startkit_root_for_executable(fs::path("korvane")), fs::path("./_up_/resources/startkit"));
  fs::create_directories("resources/startkit");
  EXPECT_EQ(sk::startkit_root_for_executable(std::nullopt), fs::path("./resources/startkit"));
  fs::current_path(old_cwd);
}

TEST(StartkitRoot, RunningExecutableFolderIsUsed) {
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(sk::startkit_root(), sk::startkit_root_for_executable(exe));
}

TEST(StartkitPaths, LayOutInTheWorkDirectoryWithoutCreatingAnything) {
  TempDir tmp;
  const auto p = sk::StartkitPaths::make("/res", tmp / "korvane-startkit");
  EXPECT_EQ(p.root, fs::path("/res"));
  EXPECT_EQ(*p.work_dir, tmp / "korvane-startkit");
  EXPECT_EQ(*p.cache(), tmp / "korvane-startkit/cache/startkit");
  EXPECT_EQ(sk::startkit_managed_dependencies_dir(tmp / "korvane-startkit"), tmp / "korvane-startkit/managed/plugins");
  EXPECT_FALSE(fs::exists(*p.work_dir));
  // Without a work directory, its cache has the same error.
  const auto none = sk::StartkitPaths::make("/res", common::Error("no home folder"));
  ASSERT_FALSE(none.cache());
  EXPECT_EQ(none.cache().error().message(), "no home folder");
  // Where the work directory lies: user_places_test.cpp.
}


// Where the work directory lies: "korvane-startkit" in the user's cache
// folder, XDG_CACHE_HOME when it is absolute, else ~/.cache; and what the
// cache folder must be before anything is made in it.
TEST(StartkitPaths, TheWorkDirectoryLiesInTheUsersCacheFolder) {
  TempDir tmp;
  const fs::path home = tmp / "home";
  fs::create_directory(home);
  const fs::path other_home = tmp / "another-home";
  fs::create_directory(other_home);
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    std::optional<std::string> home_env;
    std::optional<std::string> cache_env;
    std::function<void()> plant;
    std::string work_or_error;  // the work directory, or the error of the first ensure_private_dir
    bool needs_root = false;
  };
  const std::string cache = (home / ".cache").string();
  const std::vector<Case> cases = {
      {"~/.cache missing: made 0700", home.string(), std::nullopt, [] {}, cache + "/korvane-startkit"},
      {"~/.cache ours", home.string(), std::nullopt, [&] { fs::create_directory(cache); }, cache + "/korvane-startkit"},
      {"XDG_CACHE_HOME absolute", home.string(), (tmp / "xdg-cache").string(), [] {},
       (tmp / "xdg-cache/korvane-startkit").string()},
      {"XDG_CACHE_HOME relative: ~/.cache", home.string(), std::string("rel/cache"), [] {}, cache + "/korvane-startkit"},
      {"XDG_CACHE_HOME empty: ~/.cache", home.string(), std::string(), [] {}, cache + "/korvane-startkit"},
      {"~/.cache a link to a folder of ours", home.string(), std::nullopt, [&] {
         fs::create_directory(tmp / "cache-elsewhere");
         fs::create_directory_symlink(tmp / "cache-elsewhere", cache);
       }, cache + "/korvane-startkit"},
      {"~/.cache a link that leads nowhere", home.string(), std::nullopt, [&] {
         fs::create_directory_symlink(tmp / "nowhere", cache);
       }, "inspecting \"" + cache + "\": No such file or directory"},
      {"~/.cache writable by others", home.string(), std::nullopt, [&] {
         fs::create_directory(cache);
         ::chmod(cache.c_str(), 0777);
       }, "folder \"" + cache + "\" is not safe to use: other users can write to it"},
      {"~/.cache a file", home.string(), std::nullopt, [&] { korvane_testing::write_file(cache, "x"); },
       "folder \"" + cache + "\" is not safe to use: it is not a directory"},
      {"~/.cache another user's", home.string(), std::nullopt, [&] {
         fs::create_directory(cache);
         EXPECT_EQ(::chown(cache.c_str(), 65534, 65534), 0);
       }, "folder \"" + cache + "\" is not safe to use: it belongs to another user", true},
      {"~/.cache a link to another user's folder", home.string(), std::nullopt, [&] {
         fs::create_directory(other_home / ".cache");
         EXPECT_EQ(::chown((other_home / ".cache").c_str(), 65534, 65534), 0);
         fs::create_directory_symlink(other_home / ".cache", cache);
       }, "folder \"" + cache + "\" is not safe to use: it belongs to another user", true},
      {"HOME of another user (sudo -u without -H)", other_home.string(), std::nullopt, [&] {
         fs::create_directory(other_home / ".cache");
         EXPECT_EQ(::chown((other_home / ".cache").c_str(), 65534, 65534), 0);
       }, "folder \"" + (other_home / ".cache").string() + "\" is not safe to use: it belongs to another user", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;  // needs chown
    for (const auto& p : {fs::path(cache), tmp / "cache-elsewhere", other_home / ".cache", tmp / "xdg-cache"}) {
      fs::remove_all(p);
    }
    c.plant();
    korvane_testing::ScopedEnv home_env("HOME", c.home_env);
    korvane_testing::ScopedEnv no_profile("USERPROFILE", std::nullopt);
    korvane_testing::ScopedEnv cache_env("XDG_CACHE_HOME", c.cache_env);
    const auto work = sk::startkit_work_dir();
    if (!work) {
      EXPECT_EQ(work.error().message(), c.work_or_error);
      continue;
    }
    const auto made = sk::ensure_private_dir(*work, *work / "cache/startkit");
    if (!made) {
      EXPECT_EQ(made.error().message(), c.work_or_error);
      EXPECT_FALSE(fs::exists(*work)) << "made below a cache folder that is not the user's own";
      EXPECT_FALSE(sk::check_private_dir(*work, *work / "cache/startkit"));
      continue;
    }
    EXPECT_EQ(work->string(), c.work_or_error);
    EXPECT_EQ(mode_of(*work), 0700u);
    EXPECT_TRUE(sk::check_private_dir(*work, *work / "cache/startkit"));
    // A cache folder made here is the user's alone.
    if (std::string_view(c.name).rfind("~/.cache missing", 0) == 0) EXPECT_EQ(mode_of(cache), 0700u);
  }
}

// Without a home (HOME empty or unset, no XDG_CACHE_HOME) the Startkit still
// has its folder, in a folder of the user's alone: the runtime folder
// XDG_RUNTIME_DIR names when it is the user's, else /run/user/<uid>, else
// /tmp/korvane-startkit-<uid>. What another user made at that name in /tmp
// first (or a link, or a folder others can write to) is refused, and nothing
// is made through it. /tmp and /run/user are the test's own.
TEST(StartkitPaths, WithoutAHomeTheWorkDirectoryIsAFolderOfTheUsersAlone) {
  if (!korvane_testing::in_private_tmp()) return;
  const bool root = ::geteuid() == 0;
  const fs::path runtime = "/tmp/runtime-of-this-user";
  const fs::path login = fs::path("/run/user") / std::to_string(::geteuid());
  const fs::path fallback = "/tmp/korvane-startkit-" + std::to_string(::geteuid());
  const fs::path elsewhere = "/tmp/elsewhere";
  const auto private_dir = [](const fs::path& p) {
    fs::create_directories(p);
    ::chmod(p.c_str(), 0700);
  };
  struct Case {
    const char* name;
    std::optional<std::string> home_env;
    std::optional<std::string> runtime_env;
    std::function<void()> plant;
    std::string work_or_error;  // the work directory, or the error of ensure_private_dir and check_private_dir
    bool needs_root = false;
  };
  const std::string refused = "startkit directory \"" + fallback.string() + "\" is not safe to use: ";
  const std::vector<Case> cases = {
      {"HOME empty, a runtime folder of the user's", std::string(), runtime.string(), [&] { private_dir(runtime); },
       (runtime / "korvane-startkit").string()},
      {"HOME unset, the runtime folder of the user's logins", std::nullopt, std::nullopt,
       [&] { private_dir(login); }, (login / "korvane-startkit").string(), true},
      {"HOME unset, no runtime folder", std::nullopt, std::nullopt, [] {}, fallback.string()},
      {"HOME empty, XDG_RUNTIME_DIR others can write to", std::string(), runtime.string(), [&] {
         fs::create_directories(runtime);
         ::chmod(runtime.c_str(), 0777);
       }, fallback.string()},
      {"HOME empty, the name in /tmp a folder of the user's from before", std::string(), std::nullopt,
       [&] {
         private_dir(fallback);
         private_dir(fallback / "cache");
       }, fallback.string()},
      {"HOME empty, the name in /tmp another user's", std::string(), std::nullopt, [&] {
         private_dir(fallback);
         EXPECT_EQ(::chown(fallback.c_str(), 65534, 65534), 0);
       }, refused + "it belongs to another user", true},
      {"HOME unset, the name in /tmp a link to a folder of the user's", std::nullopt, std::nullopt, [&] {
         private_dir(elsewhere);
         fs::create_directory_symlink(elsewhere, fallback);
       }, refused + "it is a symbolic link"},
      {"HOME empty, the name in /tmp a folder everyone can write to", std::string(), std::nullopt, [&] {
         fs::create_directory(fallback);
         ::chmod(fallback.c_str(), 0777);
       }, refused + "other users can write to it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;  // chown, or a folder in /run/user
    for (const auto& p : {runtime, login, fallback, elsewhere}) fs::remove_all(p);
    c.plant();
    korvane_testing::ScopedEnv home_env("HOME", c.home_env);
    korvane_testing::ScopedEnv no_profile("USERPROFILE", std::nullopt);
    korvane_testing::ScopedEnv no_cache("XDG_CACHE_HOME", std::nullopt);
    korvane_testing::ScopedEnv runtime_env("XDG_RUNTIME_DIR", c.runtime_env);
    const auto work = sk::startkit_work_dir();
    ASSERT_TRUE(work) << work.error().message();
    const fs::path dir = *work / "cache/startkit";
    const auto made = sk::ensure_private_dir(*work, dir);
    if (!made) {
      EXPECT_EQ(made.error().message(), c.work_or_error);
      const auto checked = sk::check_private_dir(*work, dir);
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), c.work_or_error);
      EXPECT_FALSE(fs::exists(elsewhere / "cache")) << "made through the link";
      continue;
    }
    EXPECT_EQ(work->string(), c.work_or_error);
    EXPECT_TRUE(sk::check_private_dir(*work, dir));
    for (const auto& level : {*work, *work / "cache", dir}) {
      EXPECT_EQ(mode_of(level), 0700u) << level;
      EXPECT_FALSE(fs::is_symlink(level)) << level;
    }
  }
}

TEST(PrivateDir, CreatesEveryLevelPrivate) {
  TempDir tmp;
  const fs::path dir = tmp / "korvane-startkit/managed/plugins/dep";
  ASSERT_TRUE(sk::ensure_private_dir(tmp / "korvane-startkit", dir));
  for (const auto* level : {"korvane-startkit", "korvane-startkit/managed", "korvane-startkit/managed/plugins",
                            "korvane-startkit/managed/plugins/dep"}) {
    EXPECT_EQ(mode_of(tmp / level), 0700u) << level;
  }
  // Again: nothing to do, still fine.
  EXPECT_TRUE(sk::ensure_private_dir(tmp / "korvane-startkit", dir));
  EXPECT_TRUE(sk::check_private_dir(tmp / "korvane-startkit", dir));
}

TEST(PrivateDir, RefusesLevelsThatAreNotSafe) {
  struct Case {
    const char* name;
    void (*plant)(const fs::path& home);
    const char* reason;
  };
  const Case cases[] = {
      {"world writable", [](const fs::path& h) { fs::create_directory(h); ::chmod(h.c_str(), 0777); },
       "other users can write to it"},
      // A group that is not the user's own (nogroup holds no user's name);
      // only root can hand a folder to it. The user's private group may
      // write: that is the user_dirs rule's own table.
      {"group writable by a group not of the user's own",
       [](const fs::path& h) {
         fs::create_directory(h);
         ::chmod(h.c_str(), 0770);
         if (::geteuid() == 0) (void)::chown(h.c_str(), static_cast<uid_t>(-1), 65534);
       },
       "other users can write to it"},
      {"symbolic link", [](const fs::path& h) {
         fs::create_directory(h.parent_path() / "elsewhere");
         fs::create_directory_symlink(h.parent_path() / "elsewhere", h);
       }, "it is a symbolic link"},
      {"plain file", [](const fs::path& h) { korvane_testing::write_file(h, "x"); }, "it is not a directory"},
  };
  for (const auto& c : cases) {
    if (std::string_view(c.name).starts_with("group") && ::geteuid() != 0) continue;
    TempDir tmp;
    const fs::path home = tmp / "korvane-startkit";
    c.plant(home);
    const fs::path dir = home / "cache/startkit";
    for (const auto& r : {sk::ensure_private_dir(home, dir), sk::check_private_dir(home, dir)}) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(),
                "startkit directory \"" + home.string() + "\" is not safe to use: " + c.reason)
          << c.name;
    }
    EXPECT_FALSE(fs::exists(home / "cache")) << c.name;
  }
}

TEST(PrivateDir, RefusesADirectoryOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a directory to another user";
  TempDir tmp;
  const fs::path home = tmp / "korvane-startkit";
  fs::create_directory(home);
  ::chmod(home.c_str(), 0700);
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  const auto r = sk::ensure_private_dir(home, home / "cache");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "startkit directory \"" + home.string() + "\" is not safe to use: it belongs to another user");
}

TEST(PrivateDir, MissingLevelsPassTheCheckAndPathsOutsideTheBaseFail) {
  TempDir tmp;
  const fs::path work = tmp / "korvane-startkit";
  EXPECT_TRUE(sk::check_private_dir(work, work / "x"));
  EXPECT_FALSE(sk::ensure_private_dir(work, work / "../../etc"));
  EXPECT_FALSE(sk::ensure_private_dir(work, "/etc"));
  EXPECT_FALSE(sk::ensure_private_dir(work, tmp.path()));
  EXPECT_FALSE(sk::ensure_private_dir(work, tmp / "korvane-startkit-other"));
}

}  // namespace

namespace {

TEST(StartkitRoot, TheBuildPlacesTheScriptsNextToTheExecutable) {
  EXPECT_TRUE(std::filesystem::exists(korvane_desktop::startkit::startkit_root() / "scripts/linux/detect-node.sh"));
  EXPECT_TRUE(std::filesystem::exists(korvane_desktop::startkit::startkit_root() / "scripts/macos/detect-node.sh"));
  EXPECT_TRUE(std::filesystem::exists(korvane_desktop::startkit::startkit_root() / "scripts/windows/detect-node.ps1"));
}

}  // namespace
