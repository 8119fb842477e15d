// A byte stream cut into lines, with a bound on the length of a line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common::process {

inline constexpr std::size_t kDefaultMaxLine = std::size_t{16} << 10;

// Splits a byte stream into lines: a line ends at a line feed; the line feed
// and one carriage return just before it are not part of the line. finish()
// gives the last line when the stream did not end with a line feed. A line
// longer than `max_line` bytes is cut there, on a UTF-8 character boundary,
// and the rest of it is dropped, so memory stays bounded whatever comes.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line = kDefaultMaxLine) : max_line_(max_line) {}

  template <class F>
  void feed(std::string_view bytes, F&& on_line) {
    while (!bytes.empty()) {
      const auto lf = bytes.find('\n');
      append(bytes.substr(0, lf));
      if (lf == std::string_view::npos) return;
      bytes.remove_prefix(lf + 1);
      if (!cut_ && !pending_.empty() && pending_.back() == '\r') pending_.pop_back();
      emit(on_line);
    }
  }
  template <class F>
  void finish(F&& on_line) {
    if (!pending_.empty()) emit(on_line);
    pending_.clear();
    cut_ = false;
  }

 private:
  void append(std::string_view part);
  template <class F>
  void emit(F& on_line) {
    on_line(std::string_view(pending_));
    pending_.clear();
    cut_ = false;
  }

  std::size_t max_line_;
  std::string pending_;
  bool cut_ = false;
};

}  // namespace common::process
