// The install every item kind shares, once the kind's scan has found its
// item to need one and nothing stands in the way: "正在安装 <label>" as the
// item's running step, the kind's install (each text it reports running
// too), a stop by the run's cancel as the scan's report marked cancelled, a
// failure ended as the kind ends one, then the install's own report or the
// item scanned again.
//
//   InstallStep step{InstallFailure::ItemFails,
//                    [&](NpmProgress on_text) { return installs_only(npm_install(..., std::move(on_text))); },
//                    [&] { return scan_after_install(item, scope); },
//                    [&](const StartkitItemReport&) { return item.label + " 安装结束了，但现在还不能用"; }};
//   co_return co_await install_step(item, scope, std::move(scanned), std::move(step));
//
// (The step is built in a statement of its own: an aggregate built inside a
// statement that awaits is destroyed twice by GCC 12, see the runtime's
// README.)
#pragma once

#include "runtime/task.hpp"
#include "startkit/item_scope.hpp"
#include "startkit/manifest.hpp"
#include "startkit/report.hpp"
#include "startkit/services.hpp"
#include "support/result.hpp"

#include <functional>
#include <optional>
#include <string>

namespace korvane_desktop::startkit {

// The install's npm or script was stopped by the run's cancel, not by a fault of its own.
bool stopped_by_cancel(const common::Error& error);

// How an install that failed on its own (the run's cancel did not stop it)
// ends for the item.
enum class InstallFailure {
  ErrorReportWithChain,  // an "error" report with the error's whole chain
  ErrorReportWithText,   // an "error" report with the error's outermost text
  ItemFails,             // the item's work fails with the error (the run reports it without a report)
};

// What a kind gives the shared install.
struct InstallStep {
  InstallFailure on_failure = InstallFailure::ItemFails;
  // Starts the install, handing each text it reports to `on_text`. Its
  // answer is the item's report when the install says it (a script's
  // answer), or nothing: the item is then scanned again.
  std::function<common::runtime::Task<common::Result<std::optional<StartkitItemReport>>>(NpmProgress on_text)>
      install;
  // The scan after an install that answered nothing.
  std::function<common::runtime::Task<StartkitItemReport>()> rescan;
  // The message of an item that scan does not find "ok".
  std::function<std::string(const StartkitItemReport& rescanned)> not_ready;
};

// The install of an item whose scan (`scanned`) found it to need one. Fails
// only with the ItemFails style.
common::runtime::Task<common::Result<StartkitItemReport>> install_step(const StartkitItem& item,
                                                                       const ItemScope& scope,
                                                                       StartkitItemReport scanned, InstallStep step);

// An install that answers nothing but its success (npm's): the item is to be
// scanned again. Its error passes unchanged.
common::runtime::Task<common::Result<std::optional<StartkitItemReport>>> installs_only(
    common::runtime::Task<common::Result<void>> install);

}  // namespace korvane_desktop::startkit
