// Running one test again inside Linux namespaces of its own (made with
// `unshare`), so that it may signal process groups or use /tmp without any
// way of reaching the rest of the machine.
//
//   TEST(Suite, Name) {
//     if (korvane_testing::in_rerun()) { ...the test itself...; return; }
//     auto run = korvane_testing::rerun_in_namespaces("Suite.Name", {"--pid", "--fork", "--mount-proc"});
//     if (!run) GTEST_SKIP() << "no namespaces here";
//     EXPECT_TRUE(run->passed) << run->output;
//   }
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane_testing {

// True in the copy of the test program started by rerun_in_namespaces.
bool in_rerun();

// True when this process's namespace of `kind` ("pid", "mnt") differs from
// the one the test program that started the rerun had.
bool namespace_is_new(std::string_view kind);

struct NamespaceRun {
  bool passed = false;  // exit status 0 and the one test passed (not skipped)
  std::string output;   // standard output and error of the run
};

// Runs the test named `test` ("Suite.Name") of this test program again in
// new namespaces made by `unshare` with `flags` (for a user other than root,
// "--user --map-root-user" come first). `setup` is a shell command run in
// there before the test, such as mounting a tmpfs on /tmp; when it covers
// the part of the machine's /tmp that holds the test program or the working
// directory, that part is bound back in at the same path (and TMPDIR, when
// below /tmp, becomes /tmp). nullopt when unshare cannot make these
// namespaces on this machine.
std::optional<NamespaceRun> rerun_in_namespaces(const std::string& test, std::vector<std::string> flags,
                                                const std::string& setup = {});

// The user and group id a test takes as a second user of the machine.
inline constexpr unsigned kSecondUser = 65534;

// True in the copy of the test program started by rerun_as_second_user.
bool in_second_user_rerun();

// Runs the test named `test` ("Suite.Name") of this test program again as
// the second user (setpriv, no supplementary groups), in the namespaces the
// caller is in, with `env` over the current environment (nullopt removes a
// variable) and TMPDIR "/tmp". `user` is the user and group id it runs as
// (kSecondUser unless given). Needs root; nullopt when the run cannot
// start. The test tells the two copies apart with in_second_user_rerun().
std::optional<NamespaceRun> rerun_as_second_user(const std::string& test,
                                                 const std::map<std::string, std::optional<std::string>>& env = {},
                                                 unsigned user = kSecondUser);

// A user whose primary group is a group of the user's alone, of the same
// name and id, as systems with user private groups give every user (who
// then work under the umask 002): made by add_private_group_user.
inline constexpr unsigned kPrivateGroupUser = 4242;
inline constexpr const char* kPrivateGroupUserName = "korvane-own";

// For a test inside a rerun with a mount namespace of its own, as root:
// /etc/passwd and /etc/group become copies of the machine's that add
// kPrivateGroupUser with its private group, and `extra_passwd` and
// `extra_group` (whole lines, each ending in a line feed), bound over them
// in this namespace only. The copies lie in `folder`. False when it cannot.
bool add_private_group_user(const std::string& folder, const std::string& extra_passwd = {},
                            const std::string& extra_group = {});

// For a test inside a rerun with a mount namespace of its own: mounts a new
// tmpfs of `size` ("64k") on `dir`, made first when missing; false when it
// cannot.
bool mount_tmpfs(const std::string& dir, const std::string& size);
// Makes the file system mounted on `dir` read-only; false when it cannot.
bool remount_read_only(const std::string& dir);
// Writes zeros to `file` until its file system has no room left; false when
// it stopped for another reason.
bool fill_up(const std::string& file);

}  // namespace korvane_testing
