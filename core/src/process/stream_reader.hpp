// Reading a child's piped streams: each split into lines as it comes, what is
// kept of each within a bound, and the wait for whichever is ready.
#pragma once

#include "process/deadline.hpp"
#include "process/line_splitter.hpp"
#include "support/unique_fd.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace common::process {

enum class Stream { Stdout, Stderr };
// "stdout" or "stderr".
std::string_view stream_name(Stream s);

// What a run does once a stream has given more than `max_output` bytes.
enum class OnFull {
  // Past the bound of the answer's stream (RunOptions::answer), stops
  // reading and ends the child's process group, as a time limit with
  // StopAction::Kill does; the status is the one it was reaped with. Past the
  // other stream's bound, reads on and drops what comes. For children whose
  // first lines are the answer (version probes, queries).
  End,
  // Reads on and keeps only the last `max_output` bytes of the stream,
  // beginning at the start of a line. For children whose output is progress
  // (npm, the Startkit's scripts).
  KeepLast,
};

inline constexpr std::size_t kDefaultMaxOutput = std::size_t{1} << 20;

// What a reader keeps of its stream.
struct Capture {
  std::string* text = nullptr;  // nothing kept when null
  std::size_t max = kDefaultMaxOutput;
  OnFull on_full = OnFull::End;
  bool ends_run = true;         // End: whether passing `max` ends the run
  bool overflowed = false;      // more came than `max`

  void add(std::string_view chunk) {
    if (text == nullptr) return;
    if (on_full == OnFull::End) {
      if (overflowed) return;
      const std::size_t room = max - std::min(max, text->size());
      if (chunk.size() > room) {
        chunk = chunk.substr(0, room);
        overflowed = true;
      }
      text->append(chunk);
      return;
    }
    text->append(chunk);
    // Trimmed in steps of at least `max`, so each byte is moved about once.
    if (text->size() > 2 * max + 1) keep_last();
  }

  // KeepLast: only the last `max` bytes, from the start of a line in them.
  void keep_last() {
    if (text == nullptr || text->size() <= max) return;
    overflowed = true;
    std::size_t drop = text->size() - max;
    if (drop > 0 && (*text)[drop - 1] != '\n') {
      const auto lf = text->find('\n', drop);
      if (lf != std::string::npos) drop = lf + 1;
    }
    text->erase(0, drop);
  }

  // Reading must stop: End's bound has been passed on the answer's stream.
  // Past it, another stream is read on and what comes is dropped.
  bool full() const { return overflowed && on_full == OnFull::End && ends_run; }
};

// One piped stream being read and split into lines.
struct StreamReader {
  StreamReader(Stream s, UniqueFd f, std::size_t max_line, Capture c = {})
      : which(s), fd(std::move(f)), lines(max_line), capture(c) {}

  Stream which;
  UniqueFd fd;
  LineSplitter lines;
  Capture capture;

  template <class OnLine>
  void read_once(const OnLine& on_line) {
    std::array<char, 8192> buf;
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      end(on_line);
      return;
    }
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    capture.add(chunk);
    lines.feed(chunk, [&](std::string_view l) { on_line(which, l); });
  }
  template <class OnLine>
  void end(const OnLine& on_line) {
    lines.finish([&](std::string_view l) { on_line(which, l); });
    fd.reset();
  }
};

// Waits up to `timeout` ms (-1: no limit) for the open streams of `readers`
// and for `exit_fd` (when valid; it only wakes the wait), and reads once from
// each stream that is ready. False, with errno set, when poll() failed.
template <class OnLine>
bool poll_and_read(std::array<StreamReader, 2>& readers, int exit_fd, int timeout, const OnLine& on_line) {
  std::array<pollfd, 3> fds{};
  std::array<StreamReader*, 3> owners{};
  nfds_t n = 0;
  for (auto& r : readers) {
    if (!r.fd.valid()) continue;
    fds[n] = pollfd{r.fd.get(), POLLIN, 0};
    owners[n++] = &r;
  }
  if (exit_fd >= 0) {
    fds[n] = pollfd{exit_fd, POLLIN, 0};
    owners[n++] = nullptr;
  }
  const int rc = ::poll(fds.data(), n, timeout);
  if (rc < 0) return false;
  for (nfds_t i = 0; rc > 0 && i < n; ++i) {
    if (fds[i].revents != 0 && owners[i] != nullptr) owners[i]->read_once(on_line);
  }
  return true;
}

// Reads two pipes (either may be invalid) on the calling thread, handing each
// line to `on_line`, until both have ended or `deadline` passes (it is looked
// at least every 50 ms, so it may be set later). Returns true when both ended.
bool read_lines(UniqueFd out, UniqueFd err, const std::function<void(Stream, std::string_view)>& on_line,
                const SharedDeadline& deadline);

}  // namespace common::process
