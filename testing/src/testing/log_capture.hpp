// Captures the log events written while it lives. It takes the place of
// whatever logging output the process had (a capture of an earlier test, the
// standard output of init()) and puts that back when it ends, so tests that
// capture can run one after another in one process, in any order.
#pragma once

#include "logging/logging.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korvane_testing {

struct LogEvent {
  common::logging::Level level;
  std::string module;
  std::string message;
};

class LogCapture {
 public:
  // Installs the capture with the given filter text (the default filter when
  // empty). Throws on a filter that does not parse.
  explicit LogCapture(std::string_view filter = {});
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<LogEvent> events() const;
  // The messages alone, in order.
  std::vector<std::string> messages() const;

  struct Store;

 private:
  std::shared_ptr<Store> store_;
  std::unique_ptr<common::logging::ScopedFreshOutput> fresh_;
};

}  // namespace korvane_testing
