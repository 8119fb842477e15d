// The Startkit's events, sent to window `main`'s page in the order they are
// emitted.
#pragma once

#include "framework/app_handle.hpp"
#include "startkit/event_sink.hpp"

namespace korvane_desktop {

class AppEventSink final : public startkit::EventSink {
 public:
  explicit AppEventSink(framework::AppHandle& app) : app_(app) {}
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override { app_.emit(event, payload); }

 private:
  framework::AppHandle& app_;
};

}  // namespace korvane_desktop
