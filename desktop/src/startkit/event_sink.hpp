// Where the Startkit's events go. The desktop shell implements it by sending
// each event to the window's page, in order; tests record the events.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

namespace korvane_desktop::startkit {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Sends one event ("startkit-progress", "startkit-complete") with its
  // payload. Safe to call from any thread; events from one thread arrive in
  // the order they were sent.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
};

}  // namespace korvane_desktop::startkit
