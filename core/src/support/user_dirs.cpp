#include "support/user_dirs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace common::user_dirs {

namespace fs = std::filesystem;

std::optional<std::string> not_private_because(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::string(std::strerror(errno));
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (st.st_uid != ::geteuid()) return "it belongs to another user";
  if (!S_ISDIR(st.st_mode)) return "it is not a directory";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "other users can write to it";
  return std::nullopt;
}

std::optional<fs::path> runtime_dir() {
  const char* value = std::getenv("XDG_RUNTIME_DIR");
  if (value == nullptr || *value == '\0') return std::nullopt;
  fs::path dir(value);
  if (!dir.is_absolute()) return std::nullopt;
  if (not_private_because(dir)) return std::nullopt;
  return dir;
}

std::string with_user_id(std::string_view name) {
  return std::string(name) + "-" + std::to_string(::geteuid());
}

}  // namespace common::user_dirs
