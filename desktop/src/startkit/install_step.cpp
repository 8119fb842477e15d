#include "startkit/install_step.hpp"

#include "agent/install.hpp"
#include "startkit/script_runner.hpp"

#include <cstdlib>
#include <string_view>
#include <utility>

namespace korvane_desktop::startkit {

namespace runtime = common::runtime;
using common::Result;

bool stopped_by_cancel(const common::Error& error) {
  return error.root() == common::agent::install::kInstallCancelled || error.root() == kScriptCancelled;
}

runtime::Task<Result<StartkitItemReport>> install_step(const StartkitItem& item, const ItemScope& scope,
                                                       StartkitItemReport scanned, InstallStep step) {
  report_running(scope.progress, item, "正在安装 " + item.label);
  NpmProgress on_text = [&scope, &item](std::string_view text) {
    report_running(scope.progress, item, std::string(text));
  };
  Result<std::optional<StartkitItemReport>> installed = co_await step.install(std::move(on_text));
  if (!installed) {
    if (stopped_by_cancel(installed.error())) co_return cancelled_report(std::move(scanned));
    switch (step.on_failure) {
      case InstallFailure::ErrorReportWithChain:
        co_return base_report(item, StartkitItemStatus::Error, installed.error().full());
      case InstallFailure::ErrorReportWithText:
        co_return base_report(item, StartkitItemStatus::Error, installed.error().message());
      case InstallFailure::ItemFails:
        co_return std::move(installed).error();
    }
    std::abort();  // an InstallFailure holds one of the values above
  }
  if (*installed) co_return std::move(**installed);

  StartkitItemReport rescanned = co_await step.rescan();
  if (rescanned.status == StartkitItemStatus::Ok) co_return rescanned;
  co_return base_report(item, StartkitItemStatus::Error, step.not_ready(rescanned));
}

runtime::Task<Result<std::optional<StartkitItemReport>>> installs_only(runtime::Task<Result<void>> install) {
  KORVANE_CO_TRY_VOID(co_await std::move(install));
  co_return std::optional<StartkitItemReport>();
}

}  // namespace korvane_desktop::startkit
