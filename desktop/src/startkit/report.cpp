#include "startkit/report.hpp"

#include "logging/logging.hpp"
#include "runtime/runtime.hpp"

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

bool needs_install(StartkitItemStatus status) {
  return status == StartkitItemStatus::Missing || status == StartkitItemStatus::Outdated ||
         status == StartkitItemStatus::Broken;
}

nlohmann::ordered_json to_json(const StartkitItemReport& r) {
  nlohmann::ordered_json j;
  j["id"] = r.id;
  j["label"] = r.label;
  j["group"] = r.group;
  j["category"] = r.category;
  j["status"] = status_name(r.status);
  j["severity"] = record::nullable(r.severity);
  j["version"] = record::nullable(r.version);
  if (r.latest_version) j["latestVersion"] = *r.latest_version;
  j["path"] = record::nullable(r.path);
  j["message"] = record::nullable(r.message);
  j["actions"] = r.actions;
  if (r.manual_command) j["manualCommand"] = *r.manual_command;
  if (r.manual_url) j["manualUrl"] = *r.manual_url;
  j["secret"] = r.secret;
  j["settingsKey"] = record::nullable(r.settings_key);
  return j;
}

nlohmann::ordered_json to_json(const StartkitProgressEvent& e) {
  nlohmann::ordered_json j;
  j["id"] = e.id;
  j["label"] = e.label;
  j["status"] = status_name(e.status);
  j["message"] = record::nullable(e.message);
  j["report"] = e.report ? to_json(*e.report) : nlohmann::ordered_json(nullptr);
  return j;
}

nlohmann::ordered_json to_json(const StartkitCompleteEvent& e) {
  nlohmann::ordered_json j;
  j["status"] = status_name(e.status);
  return j;
}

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
