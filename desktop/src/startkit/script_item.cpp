#include "startkit/script_item.hpp"

#include "startkit/install_step.hpp"
#include "startkit/script_runner.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace korvane_desktop::startkit {

namespace runtime = common::runtime;
using common::Result;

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

namespace {

// The item's install script run, its answer as the item's report.
runtime::Task<Result<StartkitItemReport>> install_answer(const StartkitItem& item, const ItemScope& scope,
                                                         std::string_view platform, std::string script) {
  KORVANE_CO_TRY(ScriptOutput answer,
                 co_await run_script(scope, item, platform, std::move(script), item.install->args));
  co_return report_from_script(item, std::move(answer));
}

}  // namespace

runtime::Task<StartkitItemReport> scan_script_item(const StartkitItem& item, const ItemScope& scope) {
  if (!item.detect) co_return base_report(item, StartkitItemStatus::Pending, "这个项目还没有配置检测方式");
  const std::string_view platform = scope.context.platform_name();
  const auto& script = item.detect->script_for(platform);
  if (!script) {
    co_return base_report(item, StartkitItemStatus::Blocked, "当前系统暂不支持自动检测：" + std::string(platform));
  }
  // In an install run the run's cancel reaches the detect script too: one
  // that never ends must not hold the run (and every new start) until its
  // time limit.
  auto answer = co_await run_script(scope, item, platform, *script, item.detect->args);
  if (!answer) {
    if (stopped_by_cancel(answer.error())) co_return cancelled_report(base_report(item));
    co_return base_report(item, StartkitItemStatus::Error, answer.error().message());
  }
  co_return apply_manual_guidance(report_from_script(item, std::move(*answer)), item);
}

runtime::Task<Result<StartkitItemReport>> execute_item_with_cancel(const StartkitItem& item, const ItemScope& scope) {
  StartkitItemReport scanned = co_await scan_script_item(item, scope);
  if (!needs_install(scanned.status)) co_return scanned;

  if (!item.install) {
    co_return base_report(item, StartkitItemStatus::Blocked, "这个工具暂时不能自动安装，请手动安装后再检查");
  }
  const std::string_view platform = scope.context.platform_name();
  const auto& script = item.install->script_for(platform);
  if (!script) {
    co_return base_report(item, StartkitItemStatus::Blocked, "当前系统暂不支持自动安装：" + std::string(platform));
  }
  // The script's answer is the report: no manual guidance, no second scan.
  InstallStep step = InstallStep::answering(InstallFailure::ErrorReportWithText, [&](NpmProgress) {
    return install_answer(item, scope, platform, *script);
  });
  co_return co_await install_step(item, scope, std::move(scanned), std::move(step));
}

}  // namespace korvane_desktop::startkit
