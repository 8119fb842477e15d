#include "startkit/scan.hpp"

#include "agent/install.hpp"
#include "process/env.hpp"
#include "startkit/script_runner.hpp"
#include "support/record_table.hpp"
#include "support/unicode.hpp"

#include <utility>


namespace korvane_desktop::startkit {

namespace fs = std::filesystem;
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

namespace {

// The value at a dotted key: each piece, taken literally, must be a key of
// an object.
const nlohmann::json* lookup_dotted(const nlohmann::json& root, std::string_view key) {
  const nlohmann::json* current = &root;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = key.find('.', start);
    const std::string piece(key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!current->is_object()) return nullptr;
    auto it = current->find(piece);
    if (it == current->end()) return nullptr;
    current = &*it;
    if (dot == std::string_view::npos) return current;
    start = dot + 1;
  }
}

}  // namespace

StartkitItemReport scan_config_item(const StartkitItem& item, const nlohmann::json& settings) {
  bool set = false;
  if (item.settings_key) {
    const nlohmann::json* value = lookup_dotted(settings, *item.settings_key);
    set = value != nullptr && value->is_string() && !common::unicode::is_blank(value->get_ref<const std::string&>());
  }
  if (set) return base_report(item, StartkitItemStatus::Ok, "Configured");
  StartkitItemReport report = base_report(item, StartkitItemStatus::NeedsConfig, "Needs configuration");
  report.actions = {"configure"};
  return report;
}

StartkitItemReport scan_managed_npm_package_item(const StartkitItem& item, const fs::path& temp_base) {
  if (!item.npm_package) return base_report(item, StartkitItemStatus::Blocked, "没有配置要安装的 npm 包");
  const std::string exe = item.program ? *item.program : common::agent::install::npm_package_bin_name(*item.npm_package);
  auto dir = managed_item_dependency_dir(item, temp_base);
  if (!dir) return base_report(item, StartkitItemStatus::Blocked, "没有找到安装目录");
  // What another user may have planted there is not ours to run.
  if (auto safe = check_private_dir(temp_base, *dir); !safe) {
    return base_report(item, StartkitItemStatus::Error, safe.error().message());
  }
  if (!common::agent::install::npm_package_installed_in_dir(*item.npm_package, *dir, exe)) {
    StartkitItemReport report = base_report(item, StartkitItemStatus::Missing, "将安装 " + item.label);
    report.actions = {"install"};
    return report;
  }
  StartkitItemReport report = base_report(item, StartkitItemStatus::Ok, item.label + " 已准备好");
  if (auto bin = common::process::env::resolve_npm_bin_in_dir(*dir, exe)) report.path = bin->string();
  return report;
}

StartkitItemReport apply_manual_guidance(StartkitItemReport report, const StartkitItem& item) {
  switch (report.status) {
    case StartkitItemStatus::Missing:
    case StartkitItemStatus::Outdated:
    case StartkitItemStatus::Broken:
    case StartkitItemStatus::Blocked:
      break;
    default:
      return report;
  }
  if (item.id == "essentials.git") {
    report.status = StartkitItemStatus::Blocked;
    report.message = "请先安装 Git，然后重新检查。";
    report.manual_command = "xcode-select --install";
    report.manual_url = "https://developer.apple.com/documentation/xcode/installing-the-command-line-tools/";
    report.actions = {"manual"};
  } else if (item.id == "essentials.node") {
    report.status = StartkitItemStatus::Blocked;
    report.message = "请安装 Node.js " + item.min_version.value_or("22.0.0") +
                     " 或更新版本。Node.js 安装包会自带 npm。装好后重新检查。";
    report.manual_command.reset();
    report.manual_url = "https://nodejs.org/en/download";
    report.actions = {"manual"};
  }
  return report;
}

runtime::Task<StartkitItemReport> scan_script_item(const StartkitItem& item, const ItemScope& scope) {
  if (!item.detect) co_return base_report(item, StartkitItemStatus::Pending, "这个项目还没有配置检测方式");
  const std::string_view platform = scope.context.platform_name();
  const auto& script = item.detect->script_for(platform);
  if (!script) {
    co_return base_report(item, StartkitItemStatus::Blocked, "当前系统暂不支持自动检测：" + std::string(platform));
  }
  auto answer = co_await run_script(scope.manifest, scope.paths, item, scope.choices, platform, *script,
                                    item.detect->args, runtime::CancelToken(), scope.context.services->script_env());
  if (!answer) co_return base_report(item, StartkitItemStatus::Error, answer.error().message());
  co_return apply_manual_guidance(report_from_script(item, std::move(*answer)), item);
}

runtime::Task<StartkitItemReport> scan_item(const Manifest& manifest, const StartkitPaths& paths,
                                            const StartkitItem& item, const nlohmann::json& settings,
                                            const StartkitChoices& choices, const StartkitContext& context) {
  const ItemScope scope{manifest, paths, settings, choices, context};
  co_return co_await kind_work(item.kind).scan(item, scope);
}

runtime::Task<Result<std::vector<StartkitItemReport>>> scan_with_progress(EventSink* sink, const Manifest& manifest,
                                                                          const StartkitPlan& plan,
                                                                          const nlohmann::json& settings,
                                                                          const StartkitChoices& choices,
                                                                          const StartkitContext& context) {
  const StartkitPaths paths = context.paths();
  std::vector<StartkitItemReport> reports;
  reports.reserve(plan.item_ids.size());
  for (const auto& id : plan.item_ids) {
    const StartkitItem* item = find_item(manifest, id);
    if (item == nullptr) co_return Error("unknown startkit item: " + id);
    if (sink) emit_progress(*sink, *item, StartkitItemStatus::Running, std::string("Checking"), std::nullopt);
    StartkitItemReport report = co_await scan_item(manifest, paths, *item, settings, choices, context);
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
