/*
 * Makes the private folder for the tray icon's image: the user's run folder is looked up, then a
 * uniquely named folder is created inside it, and a failure at either step carries one shared
 * context.
 */
#include "framework/tray_icon_folder.hpp"

#include "support/user_dirs.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace korvane_desktop::framework {

namespace fs = std::filesystem;
namespace user_dirs = common::user_dirs;

namespace {

// A new private folder in `parent`, or why not.
common::Result<fs::path> new_folder_in(const fs::path& parent) {
  std::string pattern = (parent / "korvane-tray-XXXXXX").string();
  // mkdtemp rewrites the trailing X characters of this writable buffer in place, so the pattern
  // then names the new folder.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return common::Error(std::string(std::strerror(errno))).context("creating a folder in \"" + parent.string() + "\"");
  }
  return fs::path(pattern);
}

}  // namespace

common::Result<fs::path> make_tray_icon_folder(const fs::path& run_dir) {
  auto made = [&]() -> common::Result<fs::path> {
    KORVANE_TRY(fs::path folder, user_dirs::run_folder(run_dir));
    return new_folder_in(folder);
  }();
  return std::move(made).context("no private folder for the tray icon");
}

}  // namespace korvane_desktop::framework
