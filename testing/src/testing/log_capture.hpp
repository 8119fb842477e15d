// Captures the log events of one test process. Logging can be installed
// once per process, and ctest runs each test case in a process of its own.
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
  // empty). Throws when logging was installed already in this process.
  explicit LogCapture(std::string_view filter = {});
  std::vector<LogEvent> events() const;
  // The messages alone, in order.
  std::vector<std::string> messages() const;

  struct Store;

 private:
  std::shared_ptr<Store> store_;
};

}  // namespace korvane_testing
