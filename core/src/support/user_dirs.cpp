#include "support/user_dirs.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace common::user_dirs {

namespace fs = std::filesystem;

namespace {

// getpwuid_r/getgrgid_r with a buffer that grows until the entry fits.
template <typename Entry, typename Id, typename Lookup>
bool look_up(Id id, Lookup lookup, Entry& entry, std::vector<char>& buffer) {
  buffer.resize(1024);
  for (;;) {
    Entry* found = nullptr;
    const int err = lookup(id, &entry, buffer.data(), buffer.size(), &found);
    if (err == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    return err == 0 && found != nullptr;
  }
}

// Whether a user other than `uid` has `gid` as primary group. Walking the
// user list shares one cursor in the C library, hence the lock.
bool primary_group_of_another(gid_t gid, uid_t uid) {
  static std::mutex walking;
  std::lock_guard lock(walking);
  bool found = false;
  ::setpwent();
  struct passwd entry {};
  std::vector<char> buffer(4096);
  for (;;) {
    struct passwd* next = nullptr;
    const int err = ::getpwent_r(&entry, buffer.data(), buffer.size(), &next);
    if (err == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (err != 0 || next == nullptr) break;
    if (next->pw_gid == gid && next->pw_uid != uid) {
      found = true;
      break;
    }
  }
  ::endpwent();
  return found;
}

// Whether `gid` is the private group of the user `uid`, the group a system
// with user private groups gives each user: the user's primary group, named
// as the user, with no member but the user. Writing by that group is writing
// by the user alone; a folder made under the umask 002 such systems give
// their users is writable by it.
bool private_group_of(uid_t uid, gid_t gid) {
  struct passwd user {};
  std::vector<char> user_buffer;
  if (!look_up(uid, ::getpwuid_r, user, user_buffer) || user.pw_gid != gid) return false;
  struct group group {};
  std::vector<char> group_buffer;
  if (!look_up(gid, ::getgrgid_r, group, group_buffer)) return false;
  if (user.pw_name == nullptr || group.gr_name == nullptr || std::strcmp(user.pw_name, group.gr_name) != 0) {
    return false;
  }
  for (char** member = group.gr_mem; member != nullptr && *member != nullptr; ++member) {
    if (std::strcmp(*member, user.pw_name) != 0) return false;
  }
  return !primary_group_of_another(gid, uid);
}

// Why the entry `st` describes is not a directory of this user alone.
std::optional<std::string> not_private(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (st.st_uid != ::geteuid()) return "it belongs to another user";
  if (!S_ISDIR(st.st_mode)) return "it is not a directory";
  if ((st.st_mode & S_IWOTH) != 0) return "other users can write to it";
  if ((st.st_mode & S_IWGRP) != 0 && !private_group_of(st.st_uid, st.st_gid)) return "other users can write to it";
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

std::optional<std::string> not_private_because(const struct stat& st) { return not_private(st); }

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

Result<fs::path> run_folder(const fs::path& own) {
  if (auto login = login_runtime_dir()) return *login;
  const std::string login_missing = "\"/run/user/" + std::to_string(::geteuid()) + "\" is not a folder of this user alone";
  if (own.empty()) return Error(login_missing + ", and no folder of the program's own was given");
  if (auto made = ensure_private_dir(own.parent_path(), own, "folder"); !made) {
    return Error(login_missing + ", and " + made.error().message());
  }
  return own;
}

Result<void> ensure_private_dir(const fs::path& base, const fs::path& dir, std::string_view what) {
  return walk(base, dir, what, true);
}

Result<void> check_private_dir(const fs::path& base, const fs::path& dir, std::string_view what) {
  return walk(base, dir, what, false);
}

}  // namespace common::user_dirs
