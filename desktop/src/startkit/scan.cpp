#include "startkit/scan.hpp"

#include "support/record_table.hpp"

#include <utility>


namespace korvane_desktop::startkit {

namespace runtime = common::runtime;
using common::Error;
using common::Result;

nlohmann::ordered_json to_json(const StartkitScanReport& report) {
  static const record::Table table{
      "StartkitScanReport",
      record::required("plan", &StartkitScanReport::plan),
      record::required("reports", &StartkitScanReport::reports)};
  return table.write(report);
}

runtime::Task<StartkitItemReport> scan_item(const Manifest& manifest, const StartkitItem& item,
                                            const nlohmann::json& settings, const StartkitChoices& choices,
                                            const StartkitContext& context) {
  const ItemScope scope{manifest, settings, choices, context};
  co_return co_await scan_by_kind(item, scope);
}

runtime::Task<Result<std::vector<StartkitItemReport>>> scan_with_progress(EventSink* sink, const Manifest& manifest,
                                                                          const StartkitPlan& plan,
                                                                          const nlohmann::json& settings,
                                                                          const StartkitChoices& choices,
                                                                          const StartkitContext& context) {
  std::vector<StartkitItemReport> reports;
  reports.reserve(plan.item_ids.size());
  for (const auto& id : plan.item_ids) {
    const StartkitItem* item = find_item(manifest, id);
    if (item == nullptr) co_return Error("unknown startkit item: " + id);
    if (sink) emit_progress(*sink, *item, StartkitItemStatus::Running, std::string("Checking"), std::nullopt);
    StartkitItemReport report = co_await scan_item(manifest, *item, settings, choices, context);
    if (sink) emit_progress(*sink, *item, report.status, report.message, report);
    reports.push_back(std::move(report));
  }
  co_return reports;
}

runtime::Task<Result<StartkitScanReport>> startkit_scan(EventSink& sink, nlohmann::json settings,
                                                        StartkitChoices choices, StartkitContext context) {
  KORVANE_CO_TRY(Manifest manifest, load_manifest(context.manifest_text));
  KORVANE_CO_TRY(StartkitPlan plan, plan_from_manifest(manifest, choices, context.platform_name()));
  KORVANE_CO_TRY(auto reports, co_await scan_with_progress(&sink, manifest, plan, settings, choices, context));
  co_return StartkitScanReport{std::move(plan), std::move(reports)};
}

}  // namespace korvane_desktop::startkit
