// Item reports and the Startkit's events.
//
//   StartkitItemReport r = base_report(item);   // status "pending", copies of the item's fields
//   r.status = StartkitItemStatus::Ok;
//   emit_progress(sink, item, r.status, r.message, r);
//   emit_complete(sink, StartkitCompleteStatus::Complete);
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "startkit/event_sink.hpp"
#include "startkit/manifest.hpp"

namespace korvane_desktop::startkit {

inline constexpr std::string_view kProgressEvent = "startkit-progress";
inline constexpr std::string_view kCompleteEvent = "startkit-complete";

enum class StartkitItemStatus { Pending, Running, Ok, Missing, Outdated, Broken, NeedsConfig, Blocked, Error, Skipped };

// "pending", "running", "ok", "missing", "outdated", "broken", "needs_config",
// "blocked", "error", "skipped".
std::string_view status_name(StartkitItemStatus status);
// The status written exactly so (case-sensitive), or nullopt.
std::optional<StartkitItemStatus> parse_status(std::string_view text);

struct StartkitItemReport {
  std::string id;
  std::string label;
  std::string group;
  std::string category;
  StartkitItemStatus status = StartkitItemStatus::Pending;
  std::optional<std::string> severity;        // null when absent
  std::optional<std::string> version;         // null when absent
  std::optional<std::string> latest_version;  // left out when absent
  std::optional<std::string> path;            // null when absent
  std::optional<std::string> message;         // null when absent
  std::vector<std::string> actions;           // always written
  std::optional<std::string> manual_command;  // left out when absent
  std::optional<std::string> manual_url;      // left out when absent
  bool secret = false;
  std::optional<std::string> settings_key;  // null when absent
};

struct StartkitProgressEvent {
  std::string id;
  std::string label;
  StartkitItemStatus status = StartkitItemStatus::Running;
  std::optional<std::string> message;        // null when absent
  std::optional<StartkitItemReport> report;  // null when absent
};

enum class StartkitCompleteStatus { Complete, NeedsInput, Error, Cancelled };
// "complete", "needs_input", "error", "cancelled".
std::string_view status_name(StartkitCompleteStatus status);

struct StartkitCompleteEvent {
  StartkitCompleteStatus status = StartkitCompleteStatus::Complete;
};

// The report every producer starts from: the item's id, label, group,
// category, severity, secret and settings key; status "pending"; nothing else.
StartkitItemReport base_report(const StartkitItem& item);
// The base report with this status and message.
StartkitItemReport base_report(const StartkitItem& item, StartkitItemStatus status, std::string message);

// The message of an item whose install the run's cancel stopped.
inline constexpr std::string_view kItemCancelledMessage = "Cancelled";
// An item whose install the run's cancel stopped (its npm or install script
// killed): its scan's report, "skipped" with kItemCancelledMessage. What the
// scan found it needs (its actions) stays: it is still to be installed. An
// item that failed on its own keeps its error, whenever the cancel came.
StartkitItemReport cancelled_report(StartkitItemReport scanned);

// Missing, outdated or broken: what an install can mend.
bool needs_install(StartkitItemStatus status);

// A status as its text.
nlohmann::ordered_json to_json(StartkitItemStatus status);
nlohmann::ordered_json to_json(StartkitCompleteStatus status);
nlohmann::ordered_json to_json(const StartkitItemReport& report);
nlohmann::ordered_json to_json(const StartkitProgressEvent& event);
nlohmann::ordered_json to_json(const StartkitCompleteEvent& event);

// Sends "startkit-progress" about `item` (its id and label). A sink that
// fails (throws) is ignored: nothing is logged and the caller goes on.
void emit_progress(EventSink& sink, const StartkitItem& item, StartkitItemStatus status,
                   std::optional<std::string> message, std::optional<StartkitItemReport> report);
// Sends a progress event as given (the run's own "startkit" event).
void emit_progress(EventSink& sink, const StartkitProgressEvent& event);
// Sends "startkit-complete"; a failing sink is ignored the same way.
void emit_complete(EventSink& sink, StartkitCompleteStatus status);

}  // namespace korvane_desktop::startkit
