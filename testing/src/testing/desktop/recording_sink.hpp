// An EventSink for tests: keeps every event's name and compact JSON text, in
// the order they were sent, from any thread.
#pragma once

#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "startkit/event_sink.hpp"
#include "support/record.hpp"

namespace korvane_testing {

class RecordingSink : public korvane_desktop::startkit::EventSink {
 public:
  struct Event {
    std::string name;
    std::string json;
    friend bool operator==(const Event&, const Event&) = default;
  };

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), common::record::dump(payload)});
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// Readable failures for event comparisons.
inline void PrintTo(const RecordingSink::Event& e, std::ostream* os) { *os << "\n  " << e.name << " " << e.json; }

// A sink whose delivery always fails.
class FailingSink : public korvane_desktop::startkit::EventSink {
 public:
  void emit(std::string_view, const nlohmann::ordered_json&) override {
    ++attempts;
    throw std::runtime_error("window gone");
  }
  int attempts = 0;
};

}  // namespace korvane_testing
