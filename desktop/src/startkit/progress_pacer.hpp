// Paces an install run's progress events. npm may print hundreds of thousands
// of lines in a second; one page event per line floods the window with
// scripts and holds every line in its queue. An item's "running" lines reach
// the sink at most once per interval: a line that comes sooner is kept, in
// place of the one kept before, and sent when the interval is over. Every
// other event (a final status, a skip) first sends what is kept, so an item's
// events keep their order and its last line always comes before its final
// status. What is held is at most one event per item.
//
//   ProgressPacer pacer(sink, std::chrono::milliseconds(50));
//   pacer.running(item, "stdout: added 1 package");   // sent now, or kept
//   pacer.send(item, StartkitItemStatus::Ok, "done", report);
//   pacer.close();                                    // sends what is kept; the destructor does too
#pragma once

#include "startkit/event_sink.hpp"
#include "startkit/manifest.hpp"
#include "startkit/report.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace korvane_desktop::startkit {

class ProgressPacer {
 public:
  // An interval of zero sends every line as it comes.
  ProgressPacer(EventSink& sink, std::chrono::steady_clock::duration interval);
  ProgressPacer(const ProgressPacer&) = delete;
  ProgressPacer& operator=(const ProgressPacer&) = delete;
  ~ProgressPacer();

  // The item is "running" with this message: sent now when the item's last
  // event is at least an interval old, else kept. Safe from any thread.
  void running(const StartkitItem& item, std::optional<std::string> message);
  // Sends an event that is never held back, after whatever is kept.
  void send(const StartkitItem& item, StartkitItemStatus status, std::optional<std::string> message,
            std::optional<StartkitItemReport> report);
  // Sends what is kept; nothing reaches the sink afterwards.
  void close();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace korvane_desktop::startkit
