#include "startkit/paths.hpp"

#include "config/config.hpp"
#include "support/user_dirs.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

namespace korvane_desktop::startkit {

namespace fs = std::filesystem;

constexpr std::string_view kWhat = "startkit directory";

StartkitPaths StartkitPaths::make(fs::path root, common::Result<fs::path> work_dir) {
  StartkitPaths p;
  p.root = std::move(root);
  p.work_dir = std::move(work_dir);
  return p;
}

common::Result<fs::path> StartkitPaths::cache() const {
  KORVANE_TRY(fs::path dir, work_dir);
  return dir / "cache" / "startkit";
}

fs::path startkit_root_for_executable(const std::optional<fs::path>& executable) {
  fs::path d = ".";
  if (executable && executable->has_parent_path()) d = executable->parent_path();
  const fs::path candidates[] = {
      d / "_up_" / "resources" / "startkit",
      d / ".." / "Resources" / "_up_" / "resources" / "startkit",
      d / "resources" / "startkit",
  };
  for (const auto& c : candidates) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(c, ec))) return c;
  }
  return candidates[0];
}

fs::path startkit_root() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return startkit_root_for_executable(std::nullopt);
  return startkit_root_for_executable(exe);
}

common::Result<fs::path> user_cache_dir() {
  if (const char* value = std::getenv("XDG_CACHE_HOME"); value != nullptr && fs::path(value).is_absolute()) {
    return fs::path(value);
  }
  auto home = common::config::user_home();
  if (!home) return common::Error("no home folder for the Startkit's files: " + home.error().message());
  return *home / ".cache";
}

fs::path startkit_work_dir(const fs::path& cache_dir) { return cache_dir / "korvane-startkit"; }

common::Result<fs::path> startkit_work_dir() {
  if (auto cache_dir = user_cache_dir()) return startkit_work_dir(*cache_dir);
  // The Startkit's folders never fail: without a home they lie in a folder
  // of the user's alone that lasts less (until logout, or until /tmp is
  // emptied).
  if (auto runtime = common::user_dirs::runtime_dir()) return *runtime / "korvane-startkit";
  if (auto login = common::user_dirs::login_runtime_dir()) return *login / "korvane-startkit";
  return startkit_fallback_work_dir();
}

fs::path startkit_fallback_work_dir() { return fs::path("/tmp") / common::user_dirs::with_user_id("korvane-startkit"); }

fs::path startkit_managed_dependencies_dir(const fs::path& work_dir) { return work_dir / "managed" / "plugins"; }

namespace {

// `dir` is the work directory or lies in it.
common::Result<void> in_work_dir(const fs::path& work_dir, const fs::path& dir) {
  const fs::path rel = dir.lexically_normal().lexically_relative(work_dir.lexically_normal());
  if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") {
    return common::Error(std::string(kWhat) + " \"" + dir.string() + "\" does not lie in \"" + work_dir.string() +
                         "\"");
  }
  return common::ok();
}

// The work directory in the shared /tmp, as it is, never through a link:
// only a folder of the user's alone, made 0700 when missing and `make`.
// Another user cannot replace it once it is ours (/tmp is sticky), so the
// levels below it can then be walked from it.
common::Result<void> fallback_is_ours(const fs::path& work_dir, bool make) {
  struct stat st {};
  if (::lstat(work_dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return common::Error("inspecting \"" + work_dir.string() + "\": " + std::strerror(errno));
    if (!make) return common::ok();
    if (::mkdir(work_dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return common::Error(std::string(std::strerror(errno))).context("creating \"" + work_dir.string() + "\"");
    }
  }
  // Whoever made it (we, or someone racing us), check what is there now.
  if (auto why = common::user_dirs::not_private_because(work_dir)) {
    return common::Error(std::string(kWhat) + " \"" + work_dir.string() + "\" is not safe to use: " + *why);
  }
  return common::ok();
}

common::Result<void> walk(const fs::path& work_dir, const fs::path& dir, bool make) {
  KORVANE_TRY_VOID(in_work_dir(work_dir, dir));
  const auto levels_below = [&](const fs::path& base) {
    return make ? common::user_dirs::ensure_private_dir(base, dir, kWhat)
                : common::user_dirs::check_private_dir(base, dir, kWhat);
  };
  if (work_dir.lexically_normal() != startkit_fallback_work_dir()) return levels_below(work_dir.parent_path());
  KORVANE_TRY_VOID(fallback_is_ours(work_dir, make));
  if (dir.lexically_normal() == work_dir.lexically_normal()) return common::ok();
  return levels_below(work_dir);
}

}  // namespace

common::Result<void> ensure_private_dir(const fs::path& work_dir, const fs::path& dir) {
  return walk(work_dir, dir, true);
}

common::Result<void> check_private_dir(const fs::path& work_dir, const fs::path& dir) {
  return walk(work_dir, dir, false);
}

}  // namespace korvane_desktop::startkit
