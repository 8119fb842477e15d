#include "startkit/paths.hpp"

#include "testing/fixtures.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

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
  EXPECT_EQ(p.home, tmp / "korvane-startkit");
  EXPECT_EQ(p.cache, tmp / "korvane-startkit/cache/startkit");
  EXPECT_EQ(sk::startkit_managed_dependencies_dir(tmp / "korvane-startkit"), tmp / "korvane-startkit/managed/plugins");
  EXPECT_FALSE(fs::exists(p.home));
  // Where the work directory lies: user_places_test.cpp.
}


TEST(PrivateDir, CreatesEveryLevelPrivate) {
  TempDir tmp;
  const fs::path dir = tmp / "korvane-startkit/managed/plugins/dep";
  ASSERT_TRUE(sk::ensure_private_dir(tmp.path(), dir));
  for (const auto* level : {"korvane-startkit", "korvane-startkit/managed", "korvane-startkit/managed/plugins",
                            "korvane-startkit/managed/plugins/dep"}) {
    EXPECT_EQ(mode_of(tmp / level), 0700u) << level;
  }
  // Again: nothing to do, still fine.
  EXPECT_TRUE(sk::ensure_private_dir(tmp.path(), dir));
  EXPECT_TRUE(sk::check_private_dir(tmp.path(), dir));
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
      {"group writable", [](const fs::path& h) { fs::create_directory(h); ::chmod(h.c_str(), 0770); },
       "other users can write to it"},
      {"symbolic link", [](const fs::path& h) {
         fs::create_directory(h.parent_path() / "elsewhere");
         fs::create_directory_symlink(h.parent_path() / "elsewhere", h);
       }, "it is a symbolic link"},
      {"plain file", [](const fs::path& h) { korvane_testing::write_file(h, "x"); }, "it is not a directory"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path home = tmp / "korvane-startkit";
    c.plant(home);
    const fs::path dir = home / "cache/startkit";
    for (const auto& r : {sk::ensure_private_dir(tmp.path(), dir), sk::check_private_dir(tmp.path(), dir)}) {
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
  const auto r = sk::ensure_private_dir(tmp.path(), home / "cache");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "startkit directory \"" + home.string() + "\" is not safe to use: it belongs to another user");
}

TEST(PrivateDir, MissingLevelsPassTheCheckAndPathsOutsideTheBaseFail) {
  TempDir tmp;
  EXPECT_TRUE(sk::check_private_dir(tmp.path(), tmp / "korvane-startkit/x"));
  EXPECT_FALSE(sk::ensure_private_dir(tmp.path(), tmp / "korvane-startkit/../../etc"));
  EXPECT_FALSE(sk::ensure_private_dir(tmp.path(), "/etc"));
  EXPECT_FALSE(sk::ensure_private_dir(tmp.path(), tmp.path()));
}

}  // namespace

namespace {

TEST(StartkitRoot, TheBuildPlacesTheScriptsNextToTheExecutable) {
  EXPECT_TRUE(std::filesystem::exists(korvane_desktop::startkit::startkit_root() / "scripts/linux/detect-node.sh"));
  EXPECT_TRUE(std::filesystem::exists(korvane_desktop::startkit::startkit_root() / "scripts/macos/detect-node.sh"));
  EXPECT_TRUE(std::filesystem::exists(korvane_desktop::startkit::startkit_root() / "scripts/windows/detect-node.ps1"));
}

}  // namespace
