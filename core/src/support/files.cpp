/*
 * File helpers: a bounded read that sorts failures into outcomes, a folder listing through a
 * duplicated descriptor, whole writes, and creation through a temporary name and a hard link. It
 * also has a walk of a folder tree by descriptor that stays on one mount and stops with an error
 * when an entry changes under it. remove_tree builds on walk_tree: it unlinks other entries as
 * they are met and removes each folder in the visitor's left hook, after its contents. Low-level
 * helpers return errno values, and the tree functions return Result errors carrying text.
 */
#include "support/files.hpp"

#include "support/unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace common::files {

namespace {

// Names the file type for the NotAFile message; it is called only after folders and regular files
// are ruled out, so the last case covers any other type.
const char* kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

// Starts a fresh FileRead that carries only the outcome and reason, so bytes read before a failure
// are dropped.
FileRead failed(ReadOutcome outcome, std::string reason) {
  FileRead r;
  r.outcome = outcome;
  r.reason = std::move(reason);
  return r;
}

}  // namespace

FileRead read_file(const std::filesystem::path& path, std::size_t limit) {
  // O_NONBLOCK: an open of a FIFO returns at once instead of waiting for a
  // writer; O_NOCTTY: a terminal device never becomes ours.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    const int err = errno;
    // ENOENT or ENOTDIR means some part of the path is missing or is not a folder, which counts as
    // Missing; any other error, such as EACCES, is Unreadable.
    const ReadOutcome outcome = err == ENOENT || err == ENOTDIR ? ReadOutcome::Missing : ReadOutcome::Unreadable;
    return failed(outcome, error_text(err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(ReadOutcome::Unreadable, error_text(errno));
  // A folder opens fine with O_RDONLY, so it is caught here and reported with EISDIR's text.
  if (S_ISDIR(st.st_mode)) return failed(ReadOutcome::Unreadable, error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) {
    return failed(ReadOutcome::NotAFile, std::string("not a regular file (") + kind_of(st.st_mode) + ")");
  }
  // A regular file never blocks a read; the flag goes so that a read is never
  // answered with EAGAIN by a file system that honours it.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);

  FileRead r;
  r.outcome = ReadOutcome::Read;
  // The size is a hint for the first allocation only, never a bound.
  if (st.st_size > 0) r.bytes.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), limit) + 1);
  char buf[16384];
  for (;;) {
    // One byte past the limit tells a file of exactly `limit` bytes from a
    // larger one.
    const std::size_t room = limit + 1 - r.bytes.size();
    // room is at least 1 here, because the loop returns as soon as the size passes limit; with
    // limit 4 and a 10-byte file, the first read asks for 5, gets 5, and ends as TooLarge.
    const ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, room));
    if (n > 0) {
      r.bytes.append(buf, static_cast<std::size_t>(n));
      if (r.bytes.size() > limit) {
        return failed(ReadOutcome::TooLarge, "larger than " + std::to_string(limit) + " bytes");
      }
    } else if (n == 0) {
      return r;
    } else if (errno != EINTR) {
      // EINTR loops to read again; any other error ends the read as Unreadable.
      return failed(ReadOutcome::Unreadable, error_text(errno));
    }
  }
}

// Appends up to `limit` names of the folder open at `dir` to `names`, skipping . and .., and
// returns 0 or an errno. fdopendir takes over the descriptor it is given, so it gets a duplicate
// and `dir` stays open for the caller.
int list_names(int dir, std::vector<std::string>& names, std::size_t limit) {
  const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return errno;
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    const int err = errno;
    ::close(copy);
    return err;
  }
  // The copy shares the folder's offset with `dir`: a listing made before
  // may have left it at the end.
  ::rewinddir(stream);
  int err = 0;
  for (std::size_t listed = 0; listed < limit;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      // errno was cleared before readdir, so 0 here means the end of the folder and any other
      // value means a read error.
      err = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    // Skipped entries do not count toward the limit.
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
    ++listed;
  }
  ::closedir(stream);
  return err;
}

// Writes every byte, resuming after partial writes and EINTR, and returns 0 or an errno; a write
// that makes no progress gives EIO so the loop cannot spin.
int write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Writes `bytes` to a hidden temporary beside `path` (such as dir/.name.AbC123), sets its mode,
// syncs it and links it under `path`. link fails with EEXIST when `path` already exists, so no
// file is replaced. Returns 0 or the first errno.
int create_whole_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::string pattern = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  int err = write_all(fd, bytes);
  if (err == 0 && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) err = errno;
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // An EINTR from close is not taken as a failure.
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  // A second name rather than a rename: a file someone put at `path` in the
  // meantime stays as it is.
  if (err == 0 && ::link(pattern.c_str(), path.c_str()) != 0) err = errno;
  ::unlink(pattern.c_str());
  // After a successful link the folder is synced so the new entry is written out; a failure to
  // open or sync the folder is ignored.
  if (err == 0) {
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return err;
}

// Gives the text of an errno value in the generic category; for example, ENOENT gives "No such
// file or directory".
std::string error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// ---------------------------------------------------------------- folder trees

std::optional<std::uint64_t> mount_of(int fd) {
  // AT_EMPTY_PATH with an empty name makes statx describe `fd` itself.
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) == 0) {
    if ((sx.stx_mask & STATX_MNT_ID) != 0) return sx.stx_mnt_id;
  }
  // No mount ids from this kernel: the device tells file systems apart.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  // Setting the top bit keeps a value built from the device number apart from a statx mount id
  // when the two are compared.
  return static_cast<std::uint64_t>(st.st_dev) | (std::uint64_t{1} << 63);
}

namespace {

// With O_NOFOLLOW, opening a symbolic link fails with ELOOP, so a link is never entered as a
// folder.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

Error system_error(int err, std::string_view doing, const std::filesystem::path& path) {
  return Error(error_text(err) + " " + std::string(doing) + " " + path.string());
}

// A visitor hook left empty counts as Go.
Result<Step> call(const std::function<Result<Step>(const TreeEntry&)>& f, const TreeEntry& e) {
  if (!f) return Step::Go;
  return f(e);
}

// The entries of the folder open at `dir`, on the mount `mount`.
Result<bool> walk_folder(int dir, const std::filesystem::path& path, std::uint64_t mount, int depth,
                         const TreeVisitor& visitor) {
  // Depth 0 holds the root's own entries; this check bounds the recursion.
  if (depth > kTreeDepthLimit) {
    return Error("nested more than " + std::to_string(kTreeDepthLimit) + " folders deep at " + path.string());
  }
  std::vector<std::string> names;
  // A limit of size_t(-1) lists every name. All names are read before any is visited, so removals
  // made by the hooks do not disturb the listing.
  if (const int err = list_names(dir, names, static_cast<std::size_t>(-1)); err != 0) {
    return system_error(err, "reading", path);
  }
  for (const std::string& name : names) {
    const std::filesystem::path inner = path / name;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry gone since the listing is skipped.
      if (errno == ENOENT) continue;
      return system_error(errno, "at", inner);
    }
    if (!S_ISDIR(st.st_mode)) {
      KORVANE_TRY(const Step step, call(visitor.other, TreeEntry{dir, name, inner, st, depth, -1}));
      if (step == Step::Stop) return false;
      continue;
    }
    // The folder is opened again by name after fstatat, so the entry may have been swapped in
    // between; the checks below catch that.
    UniqueFd sub(::openat(dir, name.c_str(), kFolderFlags));
    if (!sub.valid()) {
      if (errno == ENOENT) continue;
      // ELOOP or ENOTDIR means the name is now a link or not a folder; any other error ends the
      // walk.
      if (errno != ELOOP && errno != ENOTDIR) return system_error(errno, "opening", inner);
      // No longer a folder: taken as what it is now.
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return system_error(errno, "at", inner);
      }
      if (S_ISDIR(st.st_mode)) return Error(inner.string() + " changed while it was being read");
      KORVANE_TRY(const Step step, call(visitor.other, TreeEntry{dir, name, inner, st, depth, -1}));
      if (step == Step::Stop) return false;
      continue;
    }
    struct stat opened {};
    if (::fstat(sub.get(), &opened) != 0) return system_error(errno, "reading", inner);
    // The folder opened must be the one seen by fstatat, with the same device and inode; otherwise
    // the tree changed between the two calls.
    if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
      return Error(inner.string() + " changed while it was being read");
    }
    // A mount point inside the tree ends the walk with an error instead of crossing into another
    // file system.
    if (mount_of(sub.get()) != mount) return Error("another file system is mounted at " + inner.string());
    // The entry carries the open descriptor. It is valid only while this folder's hooks and the
    // walk inside it run, because `sub` closes at the end of this iteration.
    const TreeEntry entry{dir, name, inner, opened, depth, sub.get()};
    KORVANE_TRY(const Step step, call(visitor.folder, entry));
    if (step == Step::Stop) return false;
    // Skip leaves the folder's contents unvisited and also skips its left hook.
    if (step == Step::Skip) continue;
    // A false from below means a hook asked to Stop; it is passed up unchanged so the whole walk
    // ends.
    KORVANE_TRY(const bool whole, walk_folder(sub.get(), inner, mount, depth + 1, visitor));
    if (!whole) return false;
    // The left hook runs after everything inside the folder is done, which is when remove_tree can
    // remove the folder.
    KORVANE_TRY(const Step after, call(visitor.left, entry));
    if (after == Step::Stop) return false;
  }
  return true;
}

}  // namespace

// Returns true when the whole tree was visited and false when a hook stopped it. The root's mount
// fixes the file system for every level.
Result<bool> walk_tree(int root, const std::filesystem::path& root_path, const TreeVisitor& visitor) {
  const auto mount = mount_of(root);
  if (!mount) return system_error(errno, "reading", root_path);
  return walk_folder(root, root_path, *mount, 0, visitor);
}

// Removes the folder `name` under `parent` and everything inside it, refusing a link, a non-folder
// and a folder on another mount.
Result<void> remove_tree(int parent, const std::string& name, const std::filesystem::path& path) {
  UniqueFd dir(::openat(parent, name.c_str(), kFolderFlags));
  if (!dir.valid()) {
    const int err = errno;
    struct stat st {};
    // After a failed open, a symbolic link is reported as a link rather than by the open's error
    // text.
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return Error("it is a link, not a folder");
    }
    if (err == ENOTDIR) return Error("it is not a folder");
    return Error(error_text(err));
  }
  // Removal across a mount point is refused before anything is deleted.
  if (mount_of(dir.get()) != mount_of(parent)) return Error("another file system is mounted there");
  const auto unlink = [](int flags) {
    return [flags](const TreeEntry& e) -> Result<Step> {
      // ENOENT is ignored, so an entry that is already gone counts as removed.
      if (::unlinkat(e.dir, e.name.c_str(), flags) != 0 && errno != ENOENT) {
        return system_error(errno, "removing", e.path);
      }
      return Step::Go;
    };
  };
  TreeVisitor visitor;
  // Folders are removed in the left hook, after their contents, and every other entry is unlinked
  // as it is met.
  visitor.left = unlink(AT_REMOVEDIR);
  visitor.other = unlink(0);
  // The walk's true or false is not checked, because these hooks return only Go or an error.
  KORVANE_TRY_VOID(walk_tree(dir.get(), path, visitor));
  // Only a folder is removed here: a link put in its place meanwhile stays.
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) return Error(error_text(errno));
  return ok();
}

}  // namespace common::files
