#include "support/user_dirs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace common::user_dirs {

namespace fs = std::filesystem;

namespace {

// Why the entry `st` describes is not a directory of this user alone.
std::optional<std::string> not_private(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (st.st_uid != ::geteuid()) return "it belongs to another user";
  if (!S_ISDIR(st.st_mode)) return "it is not a directory";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "other users can write to it";
  return std::nullopt;
}

std::string quoted(const fs::path& p) { return "\"" + p.string() + "\""; }

Error inspecting(const fs::path& p, int err) { return Error("inspecting " + quoted(p) + ": " + std::strerror(err)); }

// The levels from just below `base` down to `dir`, or an error when `dir`
// does not lie below `base`.
Result<std::vector<fs::path>> levels_below(const fs::path& base, const fs::path& dir, std::string_view what) {
  const auto outside = [&] {
    return Error(std::string(what) + " " + quoted(dir) + " does not lie in " + quoted(base));
  };
  const fs::path rel = dir.lexically_normal().lexically_relative(base.lexically_normal());
  if (rel.empty() || rel.is_absolute()) return outside();
  std::vector<fs::path> levels;
  fs::path current = base;
  for (const auto& part : rel) {
    if (part == ".." || part == "." || part.empty()) return outside();
    current /= part;
    levels.push_back(current);
  }
  return levels;
}

// Checks the base (through a link); `make` creates a missing one.
Result<void> base_is_ours(const fs::path& base, bool make) {
  struct stat st {};
  if (::stat(base.c_str(), &st) != 0) {
    const int err = errno;
    struct stat link {};
    const bool dangling = err == ENOENT && ::lstat(base.c_str(), &link) == 0;
    if (err != ENOENT || dangling) return inspecting(base, err);
    if (!make) return ok();
    if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) {
      return Error(std::string(std::strerror(errno))).context("creating " + quoted(base));
    }
    if (::stat(base.c_str(), &st) != 0) return inspecting(base, errno);
  }
  if (auto why = not_private(st)) return Error("folder " + quoted(base) + " is not safe to use: " + *why);
  return ok();
}

// Walks the levels below `base`; `make` creates missing ones.
Result<void> walk(const fs::path& base, const fs::path& dir, std::string_view what, bool make) {
  KORVANE_TRY(auto levels, levels_below(base, dir, what));
  KORVANE_TRY_VOID(base_is_ours(base, make));
  for (const auto& level : levels) {
    struct stat st {};
    if (::lstat(level.c_str(), &st) != 0) {
      if (errno != ENOENT) return inspecting(level, errno);
      if (!make) return ok();
      if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) {
        return Error(std::string(std::strerror(errno))).context("creating " + quoted(level));
      }
      // Whoever made it (we, or someone racing us), check what is there now.
      if (::lstat(level.c_str(), &st) != 0) return inspecting(level, errno);
    }
    if (auto why = not_private(st)) {
      return Error(std::string(what) + " " + quoted(level) + " is not safe to use: " + *why);
    }
  }
  return ok();
}

}  // namespace

std::optional<std::string> not_private_because(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::string(std::strerror(errno));
  return not_private(st);
}

std::optional<fs::path> runtime_dir() {
  const char* value = std::getenv("XDG_RUNTIME_DIR");
  if (value == nullptr || *value == '\0') return std::nullopt;
  fs::path dir(value);
  if (!dir.is_absolute()) return std::nullopt;
  if (not_private_because(dir)) return std::nullopt;
  return dir;
}

std::optional<fs::path> login_runtime_dir() {
  fs::path dir = fs::path("/run/user") / std::to_string(::geteuid());
  if (not_private_because(dir)) return std::nullopt;
  return dir;
}

std::string with_user_id(std::string_view name) {
  return std::string(name) + "-" + std::to_string(::geteuid());
}

Result<void> ensure_private_dir(const fs::path& base, const fs::path& dir, std::string_view what) {
  return walk(base, dir, what, true);
}

Result<void> check_private_dir(const fs::path& base, const fs::path& dir, std::string_view what) {
  return walk(base, dir, what, false);
}

}  // namespace common::user_dirs
