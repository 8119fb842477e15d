// The places of the user's own that the program keeps outside its data:
// the single-instance socket, the tray icon's folder and the Startkit's work
// directory, for every state of XDG_RUNTIME_DIR (set, missing, relative,
// another user's folder, ...) and of the runtime folder the system makes for
// the user's logins (/run/user/<uid>). The socket goes where every launch of
// the user finds it, whatever its environment, and the tray icon's folder
// beside it, never into another user's folder; the Startkit's folder lasts
// in the user's cache folder. A data folder or cache folder its group may
// write to is the user's own only when that group is the user's alone. Each
// run has /tmp and /run/user of its own, and runs as root, as a second user
// whose group others share, and as a user with a group of its own.
#include "framework/single_instance.hpp"
#include "framework/tray_icon_folder.hpp"
#include "startkit/paths.hpp"
#include "testing/fixtures.hpp"
#include "testing/namespaces.hpp"
#include "testing/private_tmp.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace sk = korvane_desktop::startkit;
namespace si = korvane_desktop::framework::single_instance;
using korvane_testing::ScopedEnv;
using korvane_testing::TempDir;

// A folder of another user's that everybody may look into: root's copy
// takes the second user's, the second user's copy root's. Made by root's
// copy before either runs.
fs::path another_users_folder() {
  return ::geteuid() == 0 ? fs::path("/tmp/folder-of-the-second-user") : fs::path("/tmp/folder-of-root");
}

std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// The test itself, for the user running it; `login_runtime` says whether
// /run/user/<uid> is there as the user's own, `private_group` whether the
// user's primary group is a group of the user's alone.
void places_for_this_user(bool login_runtime, bool private_group) {
  const fs::path login = "/run/user/" + std::to_string(::geteuid());
  ASSERT_EQ(fs::is_directory(login), login_runtime);
  TempDir tmp("user-places");
  const fs::path home = tmp / "home";
  fs::create_directory(home);
  ScopedEnv home_env("HOME", home.string());
  ScopedEnv no_cache("XDG_CACHE_HOME", std::nullopt);
  const fs::path run_dir = home / ".korvane/run";
  const fs::path other = another_users_folder();

  struct Case {
    const char* name;
    // Makes the folder (or not) and gives XDG_RUNTIME_DIR's value.
    std::function<std::optional<std::string>(const fs::path& dir)> plant;
  };
  const std::vector<Case> cases = {
      {"unset", [](const fs::path&) { return std::nullopt; }},
      {"empty", [](const fs::path&) { return std::string(); }},
      {"relative", [](const fs::path& d) {
         fs::create_directory(d);
         ::chmod(d.c_str(), 0700);
         return d.filename().string();
       }},
      {"missing", [](const fs::path& d) { return (d / "runtime").string(); }},
      {"another user's folder", [&](const fs::path&) { return other.string(); }},
      {"group-writable", [](const fs::path& d) {
         fs::create_directory(d);
         ::chmod(d.c_str(), 0770);
         return d.string();
       }},
      {"a link to a folder of ours", [](const fs::path& d) {
         fs::create_directory(d.string() + "-target");
         ::chmod((d.string() + "-target").c_str(), 0700);
         fs::create_directory_symlink(d.string() + "-target", d);
         return d.string();
       }},
      {"a folder of ours", [](const fs::path& d) {
         fs::create_directory(d);
         ::chmod(d.c_str(), 0700);
         return d.string();
       }},
      {"the login runtime folder", [&](const fs::path&) { return login.string(); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (login_runtime ? ", with " : ", without ") + login.string());
    const fs::path dir = tmp / ("runtime-" + std::to_string(n++));
    const auto value = c.plant(dir);
    ScopedEnv runtime("XDG_RUNTIME_DIR", value);

    // The socket: the same for every launch, whatever XDG_RUNTIME_DIR says.
    const fs::path socket = si::socket_path("dev.korvane.desktop", run_dir);
    EXPECT_EQ(socket, (login_runtime ? login : run_dir) / "dev_korvane_desktop_si.sock");
    if (!login_runtime) EXPECT_EQ(korvane_testing::mode_of(run_dir), 0700u);

    // The tray icon's folder: made, private, in the socket's folder, and
    // never in another user's folder.
    const auto tray = korvane_desktop::framework::make_tray_icon_folder(run_dir);
    ASSERT_TRUE(tray) << tray.error().full();
    EXPECT_EQ(tray->parent_path(), socket.parent_path());
    EXPECT_EQ(tray->filename().string().rfind("korvane-tray-", 0), 0u) << *tray;
    EXPECT_EQ(korvane_testing::mode_of(*tray), 0700u);
    EXPECT_EQ(entries_of(other), std::vector<std::string>{}) << "written into " << other;
    fs::remove_all(*tray);

    // The Startkit's folder: in the cache folder, whatever the runtime folder.
    const auto work = sk::startkit_work_dir();
    ASSERT_TRUE(work) << work.error().full();
    EXPECT_EQ(*work, home / ".cache/korvane-startkit");
    ASSERT_TRUE(sk::ensure_private_dir(*work, *work / "cache/startkit"));
    EXPECT_EQ(korvane_testing::mode_of(home / ".cache"), 0700u);
    EXPECT_EQ(korvane_testing::mode_of(*work), 0700u);
  }

  // The data folder and the cache folder as any tool makes them under the
  // umask 002 of systems with user private groups: writable by the user's
  // group, which is the user's alone there and no one's but a group of
  // several users elsewhere.
  SCOPED_TRACE(private_group ? "folders writable by the user's private group"
                             : "folders writable by a group of several users");
  ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  fs::remove_all(home / ".korvane");
  fs::remove_all(home / ".cache");
  for (const auto& dir : {home / ".korvane", home / ".cache"}) {
    fs::create_directory(dir);
    ASSERT_EQ(::chmod(dir.c_str(), 0775), 0);
  }
  const fs::path run_folder = login_runtime ? login : private_group ? run_dir : fs::path();
  const fs::path socket = si::socket_path("dev.korvane.desktop", run_dir);
  EXPECT_EQ(socket, run_folder.empty()
                        ? fs::path("/tmp/dev_korvane_desktop_si-" + std::to_string(::geteuid()) + ".sock")
                        : run_folder / "dev_korvane_desktop_si.sock");
  const auto tray = korvane_desktop::framework::make_tray_icon_folder(run_dir);
  EXPECT_EQ(tray ? tray->parent_path() : fs::path(), run_folder);
  if (tray) fs::remove_all(*tray);
  const auto work = sk::startkit_work_dir();
  ASSERT_TRUE(work) << work.error().full();
  const auto made = sk::ensure_private_dir(*work, *work / "cache/startkit");
  EXPECT_EQ(static_cast<bool>(made), private_group) << (made ? "" : made.error().full());
  EXPECT_EQ(fs::exists(*work), private_group);
}

TEST(UserPlaces, EveryPlaceIsTheUsersOwnWhateverTheRuntimeFolder) {
  if (korvane_testing::in_second_user_rerun()) {
    places_for_this_user(std::getenv("KORVANE_TEST_LOGIN_RUNTIME") != nullptr,
                         ::geteuid() == korvane_testing::kPrivateGroupUser);
    return;
  }
  if (!korvane_testing::in_private_tmp()) return;
  if (!fs::is_directory("/run/user")) GTEST_SKIP() << "no /run/user on this machine";
  const bool root = ::geteuid() == 0;
  const std::string uid = std::to_string(::geteuid());
  if (root) {
    for (const auto& [dir, owner] : {std::pair{"/tmp/folder-of-the-second-user", korvane_testing::kSecondUser},
                                     std::pair{"/tmp/folder-of-root", 0u}}) {
      fs::create_directory(dir);
      ::chmod(dir, 0755);
      ASSERT_EQ(::chown(dir, owner, owner), 0);
    }
  } else {
    GTEST_SKIP() << "needs root to make another user's folder";
  }
  ASSERT_TRUE(korvane_testing::add_private_group_user("/tmp/accounts"));
  const std::vector<unsigned> users = {korvane_testing::kSecondUser, korvane_testing::kPrivateGroupUser};
  for (const bool login_runtime : {false, true}) {
    SCOPED_TRACE(login_runtime ? "with a login runtime folder" : "without a login runtime folder");
    for (const unsigned user : {0u, korvane_testing::kSecondUser, korvane_testing::kPrivateGroupUser}) {
      const fs::path login = "/run/user/" + std::to_string(user);
      fs::remove_all(login);
      if (login_runtime) {
        fs::create_directory(login);
        ::chmod(login.c_str(), 0700);
        ASSERT_EQ(::chown(login.c_str(), user, user), 0);
      }
    }
    {
      SCOPED_TRACE("root");
      places_for_this_user(login_runtime, true);
    }
    std::map<std::string, std::optional<std::string>> env = {{"HOME", std::nullopt}};
    if (login_runtime) env["KORVANE_TEST_LOGIN_RUNTIME"] = std::string("1");
    for (const unsigned user : users) {
      SCOPED_TRACE("uid " + std::to_string(user));
      const auto other = korvane_testing::rerun_as_second_user(
          "UserPlaces.EveryPlaceIsTheUsersOwnWhateverTheRuntimeFolder", env, user);
      ASSERT_TRUE(other);
      EXPECT_TRUE(other->passed) << other->output;
    }
  }
}

}  // namespace
