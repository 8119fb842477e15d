// Where the tray icon's image file goes. The indicator takes an icon by
// file, so the decoded icon is written into a new folder of the user's
// alone, removed at exit, in the user's run folder: the place the
// single-instance socket goes to as well (common::user_dirs::run_folder:
// the runtime folder the system made for the user's logins, else the
// program's own folder for what lasts while it runs, Context::run_dir).
// Never in the shared /tmp, and never in a folder of another user's,
// whatever XDG_RUNTIME_DIR says.
#pragma once

#include "support/result.hpp"

#include <filesystem>

namespace korvane_desktop::framework {

// Makes a new folder "korvane-tray-XXXXXX" (mode 0700) in the user's run
// folder; `run_dir` (empty: none) is made private first when it is the one.
// Fails saying why when there is none, or the folder cannot be made.
common::Result<std::filesystem::path> make_tray_icon_folder(const std::filesystem::path& run_dir);

}  // namespace korvane_desktop::framework
