#include "process/stream_reader.hpp"

namespace common::process {

std::string_view stream_name(Stream s) { return s == Stream::Stdout ? "stdout" : "stderr"; }

bool read_lines(UniqueFd out, UniqueFd err, const std::function<void(Stream, std::string_view)>& on_line,
                const SharedDeadline& deadline) {
  std::array<StreamReader, 2> readers{StreamReader{Stream::Stdout, std::move(out), kDefaultMaxLine},
                                      StreamReader{Stream::Stderr, std::move(err), kDefaultMaxLine}};
  auto emit = [&](Stream s, std::string_view l) {
    if (on_line) on_line(s, l);
  };
  while (readers[0].fd.valid() || readers[1].fd.valid()) {
    int timeout = 50;
    if (auto d = deadline.get()) {
      int left = ms_until(*d);
      if (left == 0) {
        for (auto& r : readers) {
          if (r.fd.valid()) r.end(emit);
        }
        return false;
      }
      timeout = std::min(timeout, left);
    }
    if (!poll_and_read(readers, -1, timeout, emit) && errno != EINTR) break;
  }
  return true;
}

}  // namespace common::process
