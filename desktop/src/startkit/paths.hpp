// Where the Startkit finds its scripts and where it works: the resource
// folder beside the executable, and the work directory of the user running
// it, which holds the cache and managed directories.
#pragma once

#include "support/result.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace korvane_desktop::startkit {

// The folders of one scan or install run. Making the record creates
// nothing.
struct StartkitPaths {
  std::filesystem::path root;   // the script search root
  std::filesystem::path home;   // the work directory (startkit_work_dir)
  std::filesystem::path cache;  // <home>/cache/startkit

  // The paths for `root` in startkit_work_dir().
  static StartkitPaths make(std::filesystem::path root);
  // The same in another work directory (tests).
  static StartkitPaths make(std::filesystem::path root, const std::filesystem::path& work_dir);
};

// The system temporary directory (TMPDIR and the usual rules); "/tmp" when
// none can be found.
std::filesystem::path system_temp_dir();

// The script search root for the running executable: the first of
// D/_up_/resources/startkit, D/../Resources/_up_/resources/startkit and
// D/resources/startkit that exists, else the first; D is the executable's
// folder, or "." when it cannot be learned. Never fails.
std::filesystem::path startkit_root();
// The same for a given executable path (nullopt: unknown).
std::filesystem::path startkit_root_for_executable(const std::optional<std::filesystem::path>& executable);

// The work directory of the user running the program: "korvane-startkit" in
// the user's runtime folder (common::user_dirs::runtime_dir) when there is
// one, else "korvane-startkit-<uid>" in the system temporary directory, a
// name no other user's run ever uses. A fixed name there would belong to
// whoever ran the program first, and every other user would find it refused.
// Its parent is the base the safety checks below trust. Creates nothing.
std::filesystem::path startkit_work_dir();
// <work_dir>/managed/plugins. Creates nothing.
std::filesystem::path startkit_managed_dependencies_dir(const std::filesystem::path& work_dir = startkit_work_dir());

// Makes sure `dir` (which must lie below `base`) and every level between
// them is a real directory of ours that nobody else can write to: missing
// levels are created with mode 0700; an existing level that is a symbolic
// link, not a directory, owned by another user or writable by group or
// others fails with a text naming it. `base` itself is trusted. A shared
// temporary directory is where another user could plant these first, and npm
// and the scripts run what they find there.
common::Result<void> ensure_private_dir(const std::filesystem::path& base, const std::filesystem::path& dir);

// Only the safety check of ensure_private_dir for an existing `dir`: fails
// when a level between `base` and `dir` exists but is not ours. Levels that
// do not exist pass.
common::Result<void> check_private_dir(const std::filesystem::path& base, const std::filesystem::path& dir);

}  // namespace korvane_desktop::startkit
