#include "startkit/report.hpp"

#include "logging/logging.hpp"
#include "runtime/catching.hpp"
#include "support/record_table.hpp"

#include <array>
#include <utility>

namespace korvane_desktop::startkit {
namespace {

constexpr std::array<std::pair<StartkitItemStatus, std::string_view>, 10> kStatusNames{{
    {StartkitItemStatus::Pending, "pending"},
    {StartkitItemStatus::Running, "running"},
    {StartkitItemStatus::Ok, "ok"},
    {StartkitItemStatus::Missing, "missing"},
    {StartkitItemStatus::Outdated, "outdated"},
    {StartkitItemStatus::Broken, "broken"},
    {StartkitItemStatus::NeedsConfig, "needs_config"},
    {StartkitItemStatus::Blocked, "blocked"},
    {StartkitItemStatus::Error, "error"},
    {StartkitItemStatus::Skipped, "skipped"},
}};

void send(EventSink& sink, std::string_view name, const nlohmann::ordered_json& payload) {
  try {
    sink.emit(name, payload);
  } catch (...) {
    // A failed delivery changes nothing for the sender, but it is not silent.
    // The payload stays out of the log: it may carry what the page was told.
    common::logging::warn("korvane_desktop::startkit", "[Korvane] event {} not delivered: {}", name,
                          common::runtime::describe_exception(std::current_exception()));
  }
}

}  // namespace

std::string_view status_name(StartkitItemStatus status) {
  for (const auto& [s, name] : kStatusNames)
    if (s == status) return name;
  return "error";
}

std::optional<StartkitItemStatus> parse_status(std::string_view text) {
  for (const auto& [s, name] : kStatusNames)
    if (name == text) return s;
  return std::nullopt;
}

std::string_view status_name(StartkitCompleteStatus status) {
  switch (status) {
    case StartkitCompleteStatus::Complete: return "complete";
    case StartkitCompleteStatus::NeedsInput: return "needs_input";
    case StartkitCompleteStatus::Error: return "error";
    case StartkitCompleteStatus::Cancelled: return "cancelled";
  }
  return "error";
}

StartkitItemReport base_report(const StartkitItem& item) {
  StartkitItemReport r;
  r.id = item.id;
  r.label = item.label;
  r.group = item.group;
  r.category = item.category;
  r.severity = item.severity;
  r.secret = item.secret;
  r.settings_key = item.settings_key;
  return r;
}

StartkitItemReport base_report(const StartkitItem& item, StartkitItemStatus status, std::string message) {
  StartkitItemReport r = base_report(item);
  r.status = status;
  r.message = std::move(message);
  return r;
}

StartkitItemReport cancelled_report(StartkitItemReport scanned) {
  scanned.status = StartkitItemStatus::Skipped;
  scanned.message = std::string(kItemCancelledMessage);
  return scanned;
}

bool needs_install(StartkitItemStatus status) {
  return status == StartkitItemStatus::Missing || status == StartkitItemStatus::Outdated ||
         status == StartkitItemStatus::Broken;
}

nlohmann::ordered_json to_json(StartkitItemStatus status) { return status_name(status); }
nlohmann::ordered_json to_json(StartkitCompleteStatus status) { return status_name(status); }

namespace {

const auto& report_table() {
  static const record::Table table{
      "StartkitItemReport",
      record::required("id", &StartkitItemReport::id),
      record::required("label", &StartkitItemReport::label),
      record::required("group", &StartkitItemReport::group),
      record::required("category", &StartkitItemReport::category),
      record::required("status", &StartkitItemReport::status),
      record::optional("severity", &StartkitItemReport::severity),
      record::optional("version", &StartkitItemReport::version),
      record::optional("latestVersion", &StartkitItemReport::latest_version).left_out_when_absent(),
      record::optional("path", &StartkitItemReport::path),
      record::optional("message", &StartkitItemReport::message),
      record::required("actions", &StartkitItemReport::actions),
      record::optional("manualCommand", &StartkitItemReport::manual_command).left_out_when_absent(),
      record::optional("manualUrl", &StartkitItemReport::manual_url).left_out_when_absent(),
      record::required("secret", &StartkitItemReport::secret),
      record::optional("settingsKey", &StartkitItemReport::settings_key)};
  return table;
}

const auto& progress_table() {
  static const record::Table table{
      "StartkitProgressEvent",
      record::required("id", &StartkitProgressEvent::id),
      record::required("label", &StartkitProgressEvent::label),
      record::required("status", &StartkitProgressEvent::status),
      record::optional("message", &StartkitProgressEvent::message),
      record::optional("report", &StartkitProgressEvent::report)};
  return table;
}

const auto& complete_table() {
  static const record::Table table{"StartkitCompleteEvent", record::required("status", &StartkitCompleteEvent::status)};
  return table;
}

}  // namespace

nlohmann::ordered_json to_json(const StartkitItemReport& r) { return report_table().write(r); }
nlohmann::ordered_json to_json(const StartkitProgressEvent& e) { return progress_table().write(e); }
nlohmann::ordered_json to_json(const StartkitCompleteEvent& e) { return complete_table().write(e); }

void emit_progress(EventSink& sink, const StartkitProgressEvent& event) { send(sink, kProgressEvent, to_json(event)); }

void emit_progress(EventSink& sink, const StartkitItem& item, StartkitItemStatus status,
                   std::optional<std::string> message, std::optional<StartkitItemReport> report) {
  StartkitProgressEvent event{item.id, item.label, status, std::move(message), std::move(report)};
  emit_progress(sink, event);
}

void emit_complete(EventSink& sink, StartkitCompleteStatus status) {
  send(sink, kCompleteEvent, to_json(StartkitCompleteEvent{status}));
}

}  // namespace korvane_desktop::startkit
