#include "startkit/paths.hpp"

#include "config/config.hpp"
#include "support/user_dirs.hpp"

#include <cstdlib>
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
  KORVANE_TRY(fs::path cache_dir, user_cache_dir());
  return startkit_work_dir(cache_dir);
}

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

}  // namespace

common::Result<void> ensure_private_dir(const fs::path& work_dir, const fs::path& dir) {
  KORVANE_TRY_VOID(in_work_dir(work_dir, dir));
  return common::user_dirs::ensure_private_dir(work_dir.parent_path(), dir, kWhat);
}

common::Result<void> check_private_dir(const fs::path& work_dir, const fs::path& dir) {
  KORVANE_TRY_VOID(in_work_dir(work_dir, dir));
  return common::user_dirs::check_private_dir(work_dir.parent_path(), dir, kWhat);
}

}  // namespace korvane_desktop::startkit
