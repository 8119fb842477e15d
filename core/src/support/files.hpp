// Small file and system-error helpers shared by the services.
#pragma once

#include "support/result.hpp"

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::files {

// The most a data file of the program (settings.json, agents.json, the
// detection snapshot, a package.json) may hold. A larger one is taken as
// damaged.
inline constexpr std::size_t kDataFileLimit = std::size_t{4} << 20;

// How reading a whole file ended.
enum class ReadOutcome {
  Read,        // the bytes are all there
  Missing,     // no such file (or a parent is no folder)
  Unreadable,  // there, but cannot be opened or read: no permission, a folder, an I/O error
  NotAFile,    // a FIFO, a device, a socket: refused without reading
  TooLarge,    // more bytes than the limit: reading stopped there
};

struct FileRead {
  ReadOutcome outcome = ReadOutcome::Missing;
  std::string bytes;   // the whole file, when read
  std::string reason;  // why it was not, in words for a log line ("not a regular file (a FIFO)")

  bool ok() const { return outcome == ReadOutcome::Read; }
  // Something stands at the path that no reader may take as the file: the
  // same answer as a damaged file.
  bool refused() const { return outcome == ReadOutcome::NotAFile || outcome == ReadOutcome::TooLarge; }
};

// Reads the whole file at `path` (links followed) without ever blocking on
// what stands there: the open does not wait for a FIFO's writer, anything but
// a regular file is refused before a byte is read, and no more than `limit`
// bytes are read whatever the file's size claims (a /proc file says 0, a
// growing file says less than it will hold).
FileRead read_file(const std::filesystem::path& path, std::size_t limit = kDataFileLimit);

// Writes all of `bytes` to `fd` (retrying short writes and EINTR). 0, or the
// errno of the failure.
int write_all(int fd, std::string_view bytes);

// Creates `path` holding exactly `bytes` with permissions `mode`, or leaves
// nothing: the bytes go to a new temporary file beside it, are flushed to
// the disk, and only then take the name. A file already at `path` is never
// replaced (EEXIST). 0, or the errno of the failure.
int create_whole_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode);

// Appends to `names` the names in the folder open at `dir` ("." and ".."
// left out), at most `limit` of them, read from the folder's beginning
// through a descriptor of its own. 0, or the errno of the failure.
int list_names(int dir, std::vector<std::string>& names, std::size_t limit);

// The system's text for an errno value ("No such file or directory").
std::string error_text(int err);

// ---------------------------------------------------------------- folder trees

// The mount a descriptor lies on: the kernel's mount id (a bind mount has
// its own, though it shares the device of the file system it shows), or,
// where the kernel gives none, the device. nullopt when it cannot be read.
std::optional<std::uint64_t> mount_of(int fd);

// One entry met by walk_tree, as it was found (links not followed).
struct TreeEntry {
  int dir;                            // the open folder that holds it
  const std::string& name;            // its name there
  const std::filesystem::path& path;  // the walk's path of it, for messages
  const struct stat& st;              // what it is
  int depth;                          // 0 for the entries of the walk's own folder
  int fd;                             // a folder: its own descriptor; anything else: -1
};

// What the walk does next after a visitor's call.
enum class Step {
  Go,    // on: into a folder, or to the next entry
  Skip,  // a folder: left out (its entries are not visited, `left` is not called)
  Stop,  // the walk ends here, as a success
};

// What a walk calls: each may be empty (Go, and nothing done).
struct TreeVisitor {
  // A folder, opened, before its entries.
  std::function<Result<Step>(const TreeEntry&)> folder;
  // A folder after its entries, still open.
  std::function<Result<Step>(const TreeEntry&)> left;
  // Anything else (a file, a link, a FIFO, ...): never opened or followed here.
  std::function<Result<Step>(const TreeEntry&)> other;
};

// The deepest a walk goes below its folder before it fails.
inline constexpr int kTreeDepthLimit = 256;

// The one walk over a tree of folders. Visits the entries of the folder open
// at `root` (whose path `root_path` names it in messages), depth first, in
// the order the folder lists them. A link is never followed, a folder is
// opened only as itself (checked against what was listed), and a folder on
// another mount than `root`'s, a bind mount included, is never entered: the
// walk fails there ("another file system is mounted at <path>"). Fails also
// past kTreeDepthLimit folders deep, on an error of the system, and with the
// first error a visitor returns. Entries gone meanwhile are passed over.
// Gives false when a visitor stopped the walk.
Result<bool> walk_tree(int root, const std::filesystem::path& root_path, const TreeVisitor& visitor);

// Removes the folder `name` in the folder open at `parent` and everything in
// it, by walk_tree's rules: a link (there or inside) is removed, never
// followed, and the removal never reaches across a mount (it fails there,
// what was removed before staying removed). `path` names it in messages. A
// link or anything else that is not a folder at `name` is not removed: that
// fails with "it is a link, not a folder" / "it is not a folder".
Result<void> remove_tree(int parent, const std::string& name, const std::filesystem::path& path);

}  // namespace common::files
