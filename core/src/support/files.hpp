// Small file and system-error helpers shared by the services.
#pragma once

#include <cstddef>
#include <filesystem>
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

}  // namespace common::files
