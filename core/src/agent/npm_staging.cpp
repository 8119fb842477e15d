#include "agent/npm_staging.hpp"

#include "logging/logging.hpp"
#include "support/files.hpp"
#include "support/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace common::agent::install {

namespace fs = std::filesystem;

namespace {

// How deep a staging folder may nest (a package's own folders, its
// node_modules inside) before its removal gives up.
constexpr int kMaxDepth = 256;
constexpr std::size_t kHashLength = 8;

// npm's error lines without their prefix, as npm writes them (newer npm
// "npm error ", older "npm ERR! ").
std::vector<std::string_view> npm_error_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    for (std::string_view prefix : {"npm error ", "npm ERR! "}) {
      if (line.starts_with(prefix)) {
        out.push_back(line.substr(prefix.size()));
        break;
      }
    }
  }
  return out;
}

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The name's parts: "name", or "@scope" and "name".
std::optional<std::vector<std::string>> name_parts(std::string_view name) {
  std::vector<std::string> parts;
  const auto slash = name.find('/');
  if (slash == std::string_view::npos) {
    parts.emplace_back(name);
  } else {
    if (!name.starts_with('@')) return std::nullopt;
    parts.emplace_back(name.substr(0, slash));
    parts.emplace_back(name.substr(slash + 1));
  }
  for (const auto& p : parts) {
    if (p.empty() || p == "." || p == ".." || p == "@" || p.find('/') != std::string::npos) return std::nullopt;
  }
  return parts;
}

// Whether `dir` is <...>/node_modules/<parts...>, written plainly (absolute,
// no "." or ".." parts, no trailing separator).
bool is_package_dir(const fs::path& dir, const std::vector<std::string>& parts) {
  if (!dir.is_absolute() || dir != dir.lexically_normal() || !dir.has_filename()) return false;
  std::vector<std::string> components;
  for (const auto& c : dir) components.push_back(c.string());
  if (components.size() < parts.size() + 2) return false;
  const std::size_t first = components.size() - parts.size();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (components[first + i] != parts[i]) return false;
  }
  return components[first - 1] == "node_modules";
}

// Whether `staging` is npm's staging folder of `package_dir`: beside it,
// named "." + its name + "-" + 8 letters and digits.
bool is_staging_of(const fs::path& staging, const fs::path& package_dir) {
  if (staging.parent_path() != package_dir.parent_path()) return false;
  const std::string name = staging.filename().string();
  const std::string head = "." + package_dir.filename().string() + "-";
  if (name.size() != head.size() + kHashLength || !name.starts_with(head)) return false;
  for (std::size_t i = head.size(); i < name.size(); ++i) {
    if (!is_alnum(name[i])) return false;
  }
  return true;
}

Error removal_error(const fs::path& staging, std::string reason) {
  return Error(std::move(reason)).context("removing npm's staging folder " + logging::quoted(staging.string()));
}

// Removes everything in the open folder `dir`, never following a link and
// never leaving the file system `dev`. errno-style failures are returned as
// texts.
Result<void> empty_folder(int dir, dev_t dev, int depth, const fs::path& where) {
  if (depth > kMaxDepth) return Error("nested more than " + std::to_string(kMaxDepth) + " folders deep at " + where.string());
  std::vector<std::string> names;
  if (const int err = files::list_names(dir, names, std::numeric_limits<std::size_t>::max()); err != 0) {
    return Error(files::error_text(err) + " reading " + where.string());
  }
  for (const auto& name : names) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return Error(files::error_text(errno) + " at " + (where / name).string());
    }
    if (S_ISDIR(st.st_mode)) {
      if (st.st_dev != dev) return Error("another file system is mounted at " + (where / name).string());
      UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub.valid()) return Error(files::error_text(errno) + " opening " + (where / name).string());
      struct stat opened {};
      if (::fstat(sub.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        return Error((where / name).string() + " changed while it was removed");
      }
      KORVANE_TRY_VOID(empty_folder(sub.get(), dev, depth + 1, where / name));
      if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return Error(files::error_text(errno) + " removing " + (where / name).string());
      }
    } else if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      return Error(files::error_text(errno) + " removing " + (where / name).string());
    }
  }
  return ok();
}

}  // namespace

std::optional<StagingLeftover> staging_leftover_in(std::string_view npm_stderr, std::string_view package_name) {
  const auto parts = name_parts(package_name);
  if (!parts) return std::nullopt;
  // npm's fields of the error, each as npm wrote it last.
  std::map<std::string, std::string, std::less<>> fields;
  std::optional<std::string> message;
  constexpr std::string_view kMessage = "ENOTEMPTY: directory not empty, rename ";
  for (std::string_view line : npm_error_lines(npm_stderr)) {
    if (line.starts_with(kMessage)) {
      message = std::string(line);
      continue;
    }
    const auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, space);
    if (key == "code" || key == "syscall" || key == "path" || key == "dest") {
      fields[std::string(key)] = std::string(line.substr(space + 1));
    }
  }
  auto field = [&](std::string_view key) -> std::string {
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
  };
  if (field("code") != "ENOTEMPTY" || field("syscall") != "rename") return std::nullopt;
  const std::string from = field("path");
  const std::string to = field("dest");
  if (from.empty() || to.empty()) return std::nullopt;
  // The message line, when there is one, names the same two folders.
  if (message && *message != std::string(kMessage) + "'" + from + "' -> '" + to + "'") return std::nullopt;
  StagingLeftover leftover{fs::path(from), fs::path(to)};
  if (!is_package_dir(leftover.package_dir, *parts) || !is_staging_of(leftover.staging_dir, leftover.package_dir)) {
    return std::nullopt;
  }
  return leftover;
}

Result<void> remove_staging_leftover(const StagingLeftover& leftover) {
  const fs::path& staging = leftover.staging_dir;
  const fs::path holder = staging.parent_path();
  const std::string name = staging.filename().string();
  UniqueFd parent(::open(holder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) return removal_error(staging, files::error_text(errno) + " opening " + holder.string());
  UniqueFd dir(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    const int err = errno;
    struct stat st {};
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return removal_error(staging, "it is a link, not a folder");
    }
    if (err == ENOTDIR) return removal_error(staging, "it is not a folder");
    return removal_error(staging, files::error_text(err));
  }
  struct stat own {};
  struct stat held {};
  if (::fstat(dir.get(), &own) != 0 || ::fstat(parent.get(), &held) != 0) {
    return removal_error(staging, files::error_text(errno));
  }
  if (own.st_uid != ::geteuid()) {
    return removal_error(staging, "it belongs to another user (uid " + std::to_string(own.st_uid) + ")");
  }
  if (own.st_dev != held.st_dev) return removal_error(staging, "another file system is mounted there");
  if (auto emptied = empty_folder(dir.get(), own.st_dev, 0, staging); !emptied) {
    return removal_error(staging, emptied.error().message());
  }
  // Only a folder is removed here: a link put in its place meanwhile stays.
  if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0) {
    return removal_error(staging, files::error_text(errno));
  }
  return ok();
}

}  // namespace common::agent::install
