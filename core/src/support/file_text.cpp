/*
 * Reads a whole file into a string with plain POSIX calls. A read interrupted by a signal is
 * retried, and any other failure gives nothing.
 */
#include "support/file_text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace common {

std::optional<std::string> read_file_text(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      // A read of 0 bytes means the end of the file.
      break;
    } else if (errno != EINTR) {
      ::close(fd);
      return std::nullopt;  // a directory fails here with EISDIR
    }
  }
  ::close(fd);
  return out;
}

}  // namespace common
