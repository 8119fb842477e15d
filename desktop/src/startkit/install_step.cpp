/*
 * Runs the install that every item kind shares. It reports the item as running, lets the kind's
 * install report each text as running too, and then takes one of two paths: an answering install's
 * own report, or a plain install followed by a rescan. A failure goes through failed_install,
 * which turns a stop by the run's cancel into the scanned report marked cancelled and otherwise
 * follows the step's InstallFailure.
 */
#include "startkit/install_step.hpp"

#include "agent/install.hpp"
#include "startkit/script_runner.hpp"

#include <cstdlib>
#include <string_view>
#include <utility>

namespace korvane_desktop::startkit {

namespace runtime = common::runtime;
using common::Result;

// The root of the error's chain is compared, so a cancel is recognised however many contexts wrap
// it.
bool stopped_by_cancel(const common::Error& error) {
  return error.root() == common::agent::install::kInstallCancelled || error.root() == kScriptCancelled;
}

namespace {

// An install that failed: cancelled, or ended as its kind ends a failure.
Result<StartkitItemReport> failed_install(const StartkitItem& item, common::Error error, StartkitItemReport scanned,
                                          InstallFailure on_failure) {
  // A cancel wins over on_failure: even an ItemFails step ends as the scanned report marked
  // cancelled, not as an error.
  if (stopped_by_cancel(error)) return cancelled_report(std::move(scanned));
  switch (on_failure) {
    case InstallFailure::ErrorReportWithChain:
      return base_report(item, StartkitItemStatus::Error, error.full());
    case InstallFailure::ErrorReportWithText:
      return base_report(item, StartkitItemStatus::Error, error.message());
    case InstallFailure::ItemFails:
      return error;
  }
  std::abort();  // an InstallFailure holds one of the values above
}

}  // namespace

runtime::Task<Result<StartkitItemReport>> install_step(const StartkitItem& item, const ItemScope& scope,
                                                       StartkitItemReport scanned, InstallStep step) {
  report_running(scope.progress, item, "正在安装 " + item.label);
  NpmProgress on_text = [&scope, &item](std::string_view text) {
    report_running(scope.progress, item, std::string(text));
  };
  if (auto* answering = std::get_if<InstallStep::Answering>(&step.shape_)) {
    Result<StartkitItemReport> answered = co_await answering->install(std::move(on_text));
    if (!answered) co_return failed_install(item, std::move(answered).error(), std::move(scanned), step.on_failure_);
    co_return answered;
  }
  // std::get cannot throw here, because shape_ holds one of two alternatives and the Answering one
  // has already returned above.
  auto& then = std::get<InstallStep::ThenRescan>(step.shape_);
  Result<void> installed = co_await then.install(std::move(on_text));
  if (!installed) co_return failed_install(item, std::move(installed).error(), std::move(scanned), step.on_failure_);

  StartkitItemReport rescanned = co_await then.rescan();
  // Only an "ok" rescan counts as done. Any other status, even "missing" again, becomes an error
  // report with the kind's not_ready message.
  if (rescanned.status == StartkitItemStatus::Ok) co_return rescanned;
  co_return base_report(item, StartkitItemStatus::Error, then.not_ready(rescanned));
}

}  // namespace korvane_desktop::startkit
