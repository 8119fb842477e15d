#include "startkit/paths.hpp"

#include "support/user_dirs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

namespace korvane_desktop::startkit {

namespace fs = std::filesystem;

StartkitPaths StartkitPaths::make(fs::path root) { return make(std::move(root), startkit_work_dir()); }

StartkitPaths StartkitPaths::make(fs::path root, const fs::path& work_dir) {
  StartkitPaths p;
  p.root = std::move(root);
  p.home = work_dir;
  p.cache = p.home / "cache" / "startkit";
  return p;
}

fs::path system_temp_dir() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec || dir.empty()) return "/tmp";
  return dir;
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

fs::path startkit_work_dir() {
  if (auto runtime = common::user_dirs::runtime_dir()) return *runtime / "korvane-startkit";
  return system_temp_dir() / common::user_dirs::with_user_id("korvane-startkit");
}

fs::path startkit_managed_dependencies_dir(const fs::path& work_dir) { return work_dir / "managed" / "plugins"; }

namespace {

std::string quoted(const fs::path& p) { return "\"" + p.string() + "\""; }

// Checks one existing level; `st` is its lstat.
common::Result<void> check_level(const fs::path& level, const struct stat& st) {
  const std::string prefix = "startkit directory " + quoted(level) + " is not safe to use: ";
  if (S_ISLNK(st.st_mode)) return common::Error(prefix + "it is a symbolic link");
  if (st.st_uid != ::geteuid()) return common::Error(prefix + "it belongs to another user");
  if (!S_ISDIR(st.st_mode)) return common::Error(prefix + "it is not a directory");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return common::Error(prefix + "other users can write to it");
  return common::ok();
}

// The levels from just below `base` down to `dir`, or an error when `dir`
// does not lie below `base`.
common::Result<std::vector<fs::path>> levels_below(const fs::path& base, const fs::path& dir) {
  const fs::path rel = dir.lexically_normal().lexically_relative(base.lexically_normal());
  if (rel.empty() || rel.is_absolute()) {
    return common::Error("startkit directory " + quoted(dir) + " does not lie in " + quoted(base));
  }
  std::vector<fs::path> levels;
  fs::path current = base;
  for (const auto& part : rel) {
    if (part == ".." || part == "." || part.empty()) {
      return common::Error("startkit directory " + quoted(dir) + " does not lie in " + quoted(base));
    }
    current /= part;
    levels.push_back(current);
  }
  return levels;
}

}  // namespace

common::Result<void> check_private_dir(const fs::path& base, const fs::path& dir) {
  KORVANE_TRY(auto levels, levels_below(base, dir));
  for (const auto& level : levels) {
    struct stat st {};
    if (::lstat(level.c_str(), &st) != 0) {
      if (errno == ENOENT) return common::ok();
      return common::Error("inspecting " + quoted(level) + ": " + std::strerror(errno));
    }
    KORVANE_TRY_VOID(check_level(level, st));
  }
  return common::ok();
}

common::Result<void> ensure_private_dir(const fs::path& base, const fs::path& dir) {
  KORVANE_TRY(auto levels, levels_below(base, dir));
  for (const auto& level : levels) {
    struct stat st {};
    if (::lstat(level.c_str(), &st) != 0) {
      if (errno != ENOENT) return common::Error("inspecting " + quoted(level) + ": " + std::strerror(errno));
      if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) {
        return common::Error(std::string(std::strerror(errno))).context("creating " + quoted(level));
      }
      // Whoever made it (we, or someone racing us), check what is there now.
      if (::lstat(level.c_str(), &st) != 0) {
        return common::Error("inspecting " + quoted(level) + ": " + std::strerror(errno));
      }
    }
    KORVANE_TRY_VOID(check_level(level, st));
  }
  return common::ok();
}

}  // namespace korvane_desktop::startkit
