/*
 * Tests the startkit report layer. base_report turns an item into a pending report, and to_json
 * serializes it; the tests compare dumped strings, so key order and the null-versus-omitted rules
 * are pinned. status_name and parse_status map statuses to lower-case names in both directions.
 * emit_progress and emit_complete send named events through a sink. RecordingSink keeps each event
 * name and payload for comparison, while FailingSink refuses every delivery.
 */
#include "startkit/report.hpp"

#include <gtest/gtest.h>

#include <string>

#include "testing/desktop/recording_sink.hpp"
#include "testing/log_capture.hpp"

namespace {

namespace sk = korvane_desktop::startkit;
using korvane_testing::FailingSink;
using korvane_testing::RecordingSink;
using common::record::dump;

// Sets only id, label, group and category, so severity, secret and settingsKey come out as their
// null or false defaults.
sk::StartkitItem plain_item() {
  sk::StartkitItem item;
  item.id = "agents.codex.cli";
  item.label = "Codex CLI";
  item.group = "agents";
  item.category = "agents";
  return item;
}

// A base report starts as pending with version, path and message null and no actions.
TEST(StartkitReport, BaseReportJson) {
  EXPECT_EQ(dump(sk::to_json(sk::base_report(plain_item()))),
            R"({"id":"agents.codex.cli","label":"Codex CLI","group":"agents","category":"agents","status":"pending",)"
            R"("severity":null,"version":null,"path":null,"message":null,"actions":[],"secret":false,"settingsKey":null})");

  // Unset group and category serialize as empty strings, not null, while severity, secret and
  // settings_key are copied over. The description is not carried into the report at all.
  sk::StartkitItem config;
  config.id = "config.key";
  config.label = "Key";
  config.severity = "blocker";
  config.secret = true;
  config.settings_key = "api.key";
  config.description = "not in reports";
  EXPECT_EQ(dump(sk::to_json(sk::base_report(config))),
            R"({"id":"config.key","label":"Key","group":"","category":"","status":"pending","severity":"blocker",)"
            R"("version":null,"path":null,"message":null,"actions":[],"secret":true,"settingsKey":"api.key"})");
}

// latestVersion and manualUrl are left out entirely when unset, unlike version, path and message,
// which appear as null. When set, they take fixed places: latestVersion right after version and
// manualUrl after actions.
TEST(StartkitReport, OptionalKeysTakeTheirPlaces) {
  sk::StartkitItemReport r = sk::base_report(plain_item());
  r.status = sk::StartkitItemStatus::Outdated;
  r.version = "1.0.0";
  r.latest_version = "2.0.0";
  r.manual_url = "https://example.invalid/help";
  r.actions = {"install", "manual"};
  EXPECT_EQ(dump(sk::to_json(r)),
            R"({"id":"agents.codex.cli","label":"Codex CLI","group":"agents","category":"agents","status":"outdated",)"
            R"("severity":null,"version":"1.0.0","latestVersion":"2.0.0","path":null,"message":null,)"
            R"("actions":["install","manual"],"manualUrl":"https://example.invalid/help","secret":false,"settingsKey":null})");

  // manualCommand, once set, is placed between actions and manualUrl.
  r.manual_command = "npm i -g x";
  r.path = "/usr/bin/codex";
  // The valid multibyte bytes pass through unchanged, and only the trailing invalid byte is
  // replaced with U+FFFD in the output.
  r.message = "\xE5\xB7\xB2\xE6\x89\xBE\xE5\x88\xB0 \xFF";  // ends in a byte that is not UTF-8
  EXPECT_EQ(dump(sk::to_json(r)),
            R"({"id":"agents.codex.cli","label":"Codex CLI","group":"agents","category":"agents","status":"outdated",)"
            R"("severity":null,"version":"1.0.0","latestVersion":"2.0.0","path":"/usr/bin/codex",)"
            "\"message\":\"\xE5\xB7\xB2\xE6\x89\xBE\xE5\x88\xB0 \uFFFD\","
            R"("actions":["install","manual"],"manualCommand":"npm i -g x","manualUrl":"https://example.invalid/help",)"
            R"("secret":false,"settingsKey":null})");
}

// Each status must round-trip through its name, and to_json must use that same name.
TEST(StartkitReport, StatusNames) {
  struct Case {
    sk::StartkitItemStatus status;
    const char* name;
  };
  const Case cases[] = {
      {sk::StartkitItemStatus::Pending, "pending"},   {sk::StartkitItemStatus::Running, "running"},
      {sk::StartkitItemStatus::Ok, "ok"},             {sk::StartkitItemStatus::Missing, "missing"},
      {sk::StartkitItemStatus::Outdated, "outdated"}, {sk::StartkitItemStatus::Broken, "broken"},
      {sk::StartkitItemStatus::NeedsConfig, "needs_config"}, {sk::StartkitItemStatus::Blocked, "blocked"},
      {sk::StartkitItemStatus::Error, "error"},       {sk::StartkitItemStatus::Skipped, "skipped"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sk::status_name(c.status), c.name);
    EXPECT_EQ(sk::parse_status(c.name), c.status);
    sk::StartkitItemReport r;
    r.status = c.status;
    EXPECT_EQ(sk::to_json(r)["status"], c.name);
  }
  // Parsing is exact: upper case, the hyphenated spelling and the empty string all give nullopt.
  EXPECT_EQ(sk::parse_status("OK"), std::nullopt);
  EXPECT_EQ(sk::parse_status("needs-config"), std::nullopt);
  EXPECT_EQ(sk::parse_status(""), std::nullopt);
}

// Progress payloads carry only id, label, status, message and report. The full report is nested
// only when one is passed, and is null otherwise.
TEST(StartkitReport, EventsAsSent) {
  RecordingSink sink;
  const sk::StartkitItem item = plain_item();
  sk::emit_progress(sink, item, sk::StartkitItemStatus::Running, std::nullopt, std::nullopt);
  sk::emit_progress(sink, item, sk::StartkitItemStatus::Running, std::string("Checking"), std::nullopt);
  sk::StartkitItemReport report = sk::base_report(item);
  report.status = sk::StartkitItemStatus::Ok;
  report.message = "ok";
  sk::emit_progress(sink, item, report.status, report.message, report);
  // This overload takes a ready-made event, so progress can be reported under an id that belongs
  // to no item.
  sk::emit_progress(sink, sk::StartkitProgressEvent{"startkit", "Startkit", sk::StartkitItemStatus::Error,
                                                    std::string("parsing startkit/settings.toml"), std::nullopt});
  // NeedsInput is sent as needs_input, in the same underscore style as needs_config.
  for (auto s : {sk::StartkitCompleteStatus::Complete, sk::StartkitCompleteStatus::NeedsInput,
                 sk::StartkitCompleteStatus::Error, sk::StartkitCompleteStatus::Cancelled})
    sk::emit_complete(sink, s);

  const std::vector<RecordingSink::Event> expected = {
      {"startkit-progress", R"({"id":"agents.codex.cli","label":"Codex CLI","status":"running","message":null,"report":null})"},
      {"startkit-progress",
       R"({"id":"agents.codex.cli","label":"Codex CLI","status":"running","message":"Checking","report":null})"},
      {"startkit-progress",
       R"({"id":"agents.codex.cli","label":"Codex CLI","status":"ok","message":"ok","report":{"id":"agents.codex.cli",)"
       R"("label":"Codex CLI","group":"agents","category":"agents","status":"ok","severity":null,"version":null,)"
       R"("path":null,"message":"ok","actions":[],"secret":false,"settingsKey":null}})"},
      {"startkit-progress",
       R"({"id":"startkit","label":"Startkit","status":"error","message":"parsing startkit/settings.toml","report":null})"},
      {"startkit-complete", R"({"status":"complete"})"},
      {"startkit-complete", R"({"status":"needs_input"})"},
      {"startkit-complete", R"({"status":"error"})"},
      {"startkit-complete", R"({"status":"cancelled"})"},
  };
  EXPECT_EQ(sink.events(), expected);
}

// emit_progress and emit_complete must swallow a delivery failure rather than throw.
TEST(StartkitReport, FailedDeliveryChangesNothingForTheSenderAndIsLogged) {
  korvane_testing::LogCapture log;
  FailingSink sink;
  const sk::StartkitItem item = plain_item();
  EXPECT_NO_THROW(sk::emit_progress(sink, item, sk::StartkitItemStatus::Running, std::string("token sk-live-123"),
                                    std::nullopt));
  EXPECT_NO_THROW(sk::emit_complete(sink, sk::StartkitCompleteStatus::Complete));
  // Two attempts for two emits shows each event is tried once, with no retry.
  EXPECT_EQ(sink.attempts, 2);

  const auto events = log.events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.level, common::logging::Level::Warn);
    // The message text carries a token, so the payload must never reach the warning.
    EXPECT_EQ(e.message.find("sk-live-123"), std::string::npos) << "the payload stays out of the log";
  }
  // Each warning holds only the event name and the sink's failure reason.
  EXPECT_EQ(events[0].message, "[Korvane] event startkit-progress not delivered: window gone");
  EXPECT_EQ(events[1].message, "[Korvane] event startkit-complete not delivered: window gone");
}

}  // namespace
