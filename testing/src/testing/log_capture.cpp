/*
 * Routes spdlog messages into memory for tests. A sink turns each message into a LogEvent and
 * appends it to a Store that the sink and the LogCapture share through a shared_ptr; events() and
 * messages() copy it out under the Store's mutex. The constructor checks the filter first, then
 * creates the store and the fresh-output guard, and only then installs the sink.
 */
#include "testing/log_capture.hpp"

#include <spdlog/sinks/base_sink.h>

#include <stdexcept>

namespace korvane_testing {

// Guarded by its own mutex, because events() reads from the test's thread while the sink writes
// from the logging thread.
struct LogCapture::Store {
  std::mutex mutex;
  std::vector<LogEvent> events;
};

namespace {

common::logging::Level from_spdlog(spdlog::level::level_enum l) {
  using common::logging::Level;
  // err and critical both map to Error; off and any other value map to Off.
  switch (l) {
    case spdlog::level::trace: return Level::Trace;
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::warn: return Level::Warn;
    case spdlog::level::err:
    case spdlog::level::critical: return Level::Error;
    default: return Level::Off;
  }
}

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit CaptureSink(std::shared_ptr<LogCapture::Store> store) : store_(std::move(store)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string payload(msg.payload.data(), msg.payload.size());
    // A message is split at its first ": ": "net: connected" gives module "net" and message
    // "connected". Without a separator, the whole text becomes the module and the message is
    // empty.
    auto sep = payload.find(": ");
    LogEvent e{from_spdlog(msg.level), payload.substr(0, sep),
               sep == std::string::npos ? std::string() : payload.substr(sep + 2)};
    std::lock_guard lock(store_->mutex);
    store_->events.push_back(std::move(e));
  }
  void flush_() override {}

 private:
  std::shared_ptr<LogCapture::Store> store_;
};

}  // namespace

LogCapture::LogCapture(std::string_view filter) {
  std::string text(filter.empty() ? common::logging::kDefaultFilter : filter);
  auto parsed = common::logging::parse_filter(text);
  // Thrown before the store or the fresh output exist, so nothing of the logging setup has been
  // changed.
  if (!parsed) throw std::invalid_argument("bad log filter");
  store_ = std::make_shared<Store>();
  fresh_ = std::make_unique<common::logging::ScopedFreshOutput>();
  // install returning false is reported as a logic_error.
  if (!common::logging::install(std::make_shared<CaptureSink>(store_), *parsed)) {
    throw std::logic_error("another thread installed logging at the same moment");
  }
}

LogCapture::~LogCapture() = default;

std::vector<LogEvent> LogCapture::events() const {
  std::lock_guard lock(store_->mutex);
  return store_->events;
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  for (auto& e : events()) out.push_back(e.message);
  return out;
}

}  // namespace korvane_testing
