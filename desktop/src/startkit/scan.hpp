// The item scan: the state of each planned item without installing
// anything, and the body of the command `startkit_scan`.
#pragma once

#include "runtime/task.hpp"
#include "startkit/context.hpp"
#include "startkit/event_sink.hpp"
#include "startkit/item_kinds.hpp"
#include "startkit/manifest.hpp"
#include "startkit/plan.hpp"
#include "startkit/report.hpp"
#include "startkit/services.hpp"
#include "support/result.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <vector>

namespace korvane_desktop::startkit {

struct StartkitScanReport {
  StartkitPlan plan;
  std::vector<StartkitItemReport> reports;  // one per planned item, in run order
};

// {"plan":{...},"reports":[...]}
nlohmann::ordered_json to_json(const StartkitScanReport& report);

// One item, of any kind (agent tool, managed npm package, configuration
// value, detect script), by its kind's scan. Never fails: every failure ends
// as a report.
common::runtime::Task<StartkitItemReport> scan_item(const Manifest& manifest, const StartkitItem& item, const nlohmann::json& settings,
                                                    const StartkitChoices& choices, const StartkitContext& context);

// Scans the plan's items one after another; with a sink, each gets a
// "running"/"Checking" event and then one with its report. Fails only on a
// planned id that the manifest lacks ("unknown startkit item: <id>").
common::runtime::Task<common::Result<std::vector<StartkitItemReport>>> scan_with_progress(
    EventSink* sink, const Manifest& manifest, const StartkitPlan& plan, const nlohmann::json& settings,
    const StartkitChoices& choices, const StartkitContext& context);

// The body of the command `startkit_scan`. The error's message is what the
// command answers ("parsing startkit/settings.toml", a planning text, ...).
common::runtime::Task<common::Result<StartkitScanReport>> startkit_scan(EventSink& sink, nlohmann::json settings,
                                                                        StartkitChoices choices,
                                                                        StartkitContext context);

}  // namespace korvane_desktop::startkit
