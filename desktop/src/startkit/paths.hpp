// Where the Startkit finds its scripts and where it works: the resource
// folder beside the executable, and the work directory of the user running
// it, which holds the cache and managed directories. Every rule of where
// these lie is here.
#pragma once

#include "support/result.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace korvane_desktop::startkit {

// The folders of one scan or install run. Making the record creates
// nothing.
struct StartkitPaths {
  std::filesystem::path root;  // the script search root
  // The work directory (STARTKIT_HOME; see startkit_work_dir), or why the
  // user has none: then whatever needs it fails with that text.
  common::Result<std::filesystem::path> work_dir = std::filesystem::path();

  // The paths for `root` and `work_dir`.
  static StartkitPaths make(std::filesystem::path root, common::Result<std::filesystem::path> work_dir);

  // <work_dir>/cache/startkit (STARTKIT_CACHE_DIR).
  common::Result<std::filesystem::path> cache() const;
};

// The script search root for the running executable: the first of
// D/_up_/resources/startkit, D/../Resources/_up_/resources/startkit and
// D/resources/startkit that exists, else the first; D is the executable's
// folder, or "." when it cannot be learned. Never fails.
std::filesystem::path startkit_root();
// The same for a given executable path (nullopt: unknown).
std::filesystem::path startkit_root_for_executable(const std::optional<std::filesystem::path>& executable);

// The user's cache folder: XDG_CACHE_HOME when it is an absolute path, else
// ".cache" in the home HOME names (common::config::user_home). Read afresh
// on every call. Without a home, an error that says why
// ("no home folder for the Startkit's files: HOME is not set, ...").
common::Result<std::filesystem::path> user_cache_dir();

// The Startkit's work directory in the cache folder `cache_dir`:
// <cache_dir>/korvane-startkit. The managed toolchain's installs live below
// it, so it lasts: a folder on disk of the user's own, not the runtime
// folder (emptied at logout) nor a name in the shared /tmp (which another
// user could take first). The cache folder is the base that
// ensure_private_dir checks and trusts.
std::filesystem::path startkit_work_dir(const std::filesystem::path& cache_dir);
// The work directory of the user running the program, in user_cache_dir().
// Without a home it still has one, in a folder of the user's alone that
// lasts less: "korvane-startkit" in the runtime folder (XDG_RUNTIME_DIR's,
// else /run/user/<uid>), else startkit_fallback_work_dir(). Creates
// nothing.
common::Result<std::filesystem::path> startkit_work_dir();

// The last resort without a home or a runtime folder:
// /tmp/korvane-startkit-<uid>, a name no other user's run uses. Another user
// may still have made something there first: the work directory itself is
// then checked like the levels below it (never followed through a link) and
// refused unless it is a folder of the user's alone; the shared /tmp holding
// it is the base, and is not checked.
std::filesystem::path startkit_fallback_work_dir();

// <work_dir>/managed/plugins. Creates nothing.
std::filesystem::path startkit_managed_dependencies_dir(const std::filesystem::path& work_dir);

// Makes sure `dir` (which must lie in the work directory `work_dir`, or be
// it) and every level between the cache folder holding the work directory
// (for startkit_fallback_work_dir(), the shared /tmp) and `dir` is a real
// directory of ours that nobody else can write to:
// missing levels are created with mode 0700; an existing level that is a
// symbolic link, not a directory, owned by another user or writable by group
// or others fails with a text naming it ("startkit directory "<level>" is
// not safe to use: <why>"). The cache folder itself must be the user's own
// (a link to one of the user's folders is followed; a missing one is made
// 0700). npm and the scripts run what they find there.
common::Result<void> ensure_private_dir(const std::filesystem::path& work_dir, const std::filesystem::path& dir);

// Only the safety check of ensure_private_dir for an existing `dir`: fails
// when a level that exists is not ours. Levels that do not exist pass.
common::Result<void> check_private_dir(const std::filesystem::path& work_dir, const std::filesystem::path& dir);

}  // namespace korvane_desktop::startkit
