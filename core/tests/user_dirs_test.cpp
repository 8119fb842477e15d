// Which folders count as the user's alone. A folder its group can write to
// is the user's own only when that group is the user's private group, the
// one systems with user private groups (and the umask 002 they give) make
// for each user: the user's primary group, named as the user, with no member
// but the user. Each case is looked at as the folder's user (the effective
// user id switched for the check), with accounts of the test's own bound
// over /etc/passwd and /etc/group in a mount namespace of its own.
#include "support/user_dirs.hpp"
#include "testing/fixtures.hpp"
#include "testing/namespaces.hpp"
#include "testing/private_tmp.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace user_dirs = common::user_dirs;

constexpr unsigned kOwn = korvane_testing::kPrivateGroupUser;

// The accounts beside kPrivateGroupUser: each user's id is its primary
// group's id unless said otherwise.
const char* const kPasswd =
    "korvane-shared:x:4243:4243::/nonexistent:/bin/sh\n"     // its group lists another member
    "korvane-misnamed:x:4244:4244::/nonexistent:/bin/sh\n"   // its group bears another name
    "korvane-staff:x:4245:100::/nonexistent:/bin/sh\n"       // primary group "users"; a group of its name besides
    "korvane-twin:x:4246:4246::/nonexistent:/bin/sh\n"       // another user has the same primary group
    "korvane-twin2:x:4247:4246::/nonexistent:/bin/sh\n"
    "korvane-listed:x:4248:4248::/nonexistent:/bin/sh\n"     // its group lists the user alone
    "korvane-guest:x:4249:4249::/nonexistent:/bin/sh\n";
const char* const kGroup =
    "korvane-shared:x:4243:korvane-guest\n"
    "korvane-team:x:4244:\n"
    "korvane-staff:x:4245:\n"
    "korvane-twin:x:4246:\n"
    "korvane-listed:x:4248:korvane-listed\n"
    "korvane-guest:x:4249:\n";

constexpr const char* kOthersWrite = "other users can write to it";

TEST(UserDirs, AGroupMayWriteToTheUsersOwnFolderOnlyWhenItIsTheUsersPrivateGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to look as other users";
  if (!korvane_testing::in_private_tmp()) return;
  ASSERT_TRUE(korvane_testing::add_private_group_user("/tmp/accounts", kPasswd, kGroup));

  struct Case {
    const char* name;
    unsigned user;
    unsigned group;  // the folder's
    mode_t mode;
    std::optional<std::string> why;  // nullopt: the user's own
  };
  const std::vector<Case> cases = {
      {"private group may write", kOwn, kOwn, 0775, std::nullopt},
      {"private group, nobody else may write", kOwn, kOwn, 0755, std::nullopt},
      {"private group, everyone may write", kOwn, kOwn, 0777, kOthersWrite},
      {"everyone may write, the group not", kOwn, kOwn, 0757, kOthersWrite},
      {"another user's private group may write", kOwn, 4249, 0775, kOthersWrite},
      {"a group of no account may write", kOwn, 4299, 0775, kOthersWrite},
      {"a group with another member may write", 4243, 4243, 0775, kOthersWrite},
      {"a group with another member, that cannot write", 4243, 4243, 0755, std::nullopt},
      {"a group not named as the user may write", 4244, 4244, 0775, kOthersWrite},
      {"a group named as the user, not the primary one, may write", 4245, 4245, 0775, kOthersWrite},
      {"a group that is another user's primary group too may write", 4246, 4246, 0775, kOthersWrite},
      {"a group listing the user alone may write", 4248, 4248, 0775, std::nullopt},
      {"another user's folder", kOwn, kOwn, 0775, "it belongs to another user"},
  };
  const fs::path root = "/tmp/folders";
  fs::create_directory(root);
  ::chmod(root.c_str(), 0755);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root / std::to_string(n++);
    fs::create_directory(dir);
    const unsigned owner = c.why && *c.why == "it belongs to another user" ? 4249 : c.user;
    ASSERT_EQ(::chown(dir.c_str(), owner, c.group), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);

    ASSERT_EQ(::seteuid(c.user), 0);
    const auto why = user_dirs::not_private_because(dir);
    // A base of the caller's (a cache folder, a data folder) is judged the
    // same way, and a level below it is made only in a base of the user's own.
    const auto below = user_dirs::ensure_private_dir(dir, dir / "korvane", "folder");
    ASSERT_EQ(::seteuid(0), 0);

    EXPECT_EQ(why, c.why);
    if (c.why) {
      ASSERT_FALSE(below);
      EXPECT_EQ(below.error().message(), "folder \"" + dir.string() + "\" is not safe to use: " + *c.why);
      EXPECT_FALSE(fs::exists(dir / "korvane"));
    } else {
      ASSERT_TRUE(below) << below.error().full();
      EXPECT_EQ(korvane_testing::mode_of(dir / "korvane"), 0700u);
    }
  }
}

}  // namespace
