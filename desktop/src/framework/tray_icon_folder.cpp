#include "framework/tray_icon_folder.hpp"

#include "support/user_dirs.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace korvane_desktop::framework {

namespace fs = std::filesystem;
namespace user_dirs = common::user_dirs;

namespace {

// A new private folder in `parent`, or why not.
common::Result<fs::path> new_folder_in(const fs::path& parent) {
  std::string pattern = (parent / "korvane-tray-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return common::Error(std::string(std::strerror(errno))).context("creating a folder in \"" + parent.string() + "\"");
  }
  return fs::path(pattern);
}

}  // namespace

common::Result<fs::path> make_tray_icon_folder(const fs::path& run_dir) {
  std::vector<std::string> why;
  const auto variable = std::getenv("XDG_RUNTIME_DIR");
  if (auto runtime = user_dirs::runtime_dir()) {
    auto made = new_folder_in(*runtime);
    if (made) return made;
    why.push_back(made.error().full());
  } else {
    why.push_back(variable == nullptr ? std::string("XDG_RUNTIME_DIR is not set")
                                      : "XDG_RUNTIME_DIR \"" + std::string(variable) + "\" is not a folder of this user alone");
  }
  if (auto login = user_dirs::login_runtime_dir(); login && login != user_dirs::runtime_dir()) {
    auto made = new_folder_in(*login);
    if (made) return made;
    why.push_back(made.error().full());
  }
  if (run_dir.empty()) {
    why.push_back("no folder of the program's own was given");
  } else if (auto own = user_dirs::ensure_private_dir(run_dir.parent_path(), run_dir, "folder"); !own) {
    why.push_back(own.error().message());
  } else {
    auto made = new_folder_in(run_dir);
    if (made) return made;
    why.push_back(made.error().full());
  }
  std::string text;
  for (const auto& w : why) text += (text.empty() ? "" : "; ") + w;
  return common::Error(text).context("no private folder for the tray icon");
}

}  // namespace korvane_desktop::framework
