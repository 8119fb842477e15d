// The one table from an item's kind (decided when the manifest is read) to
// its scan and its install, each kind's in a file of its own (agent_cli,
// managed_npm_package, config_item, script_item). A kind the table leaves
// out does not compile.
//
//   const ItemScope scope{manifest, settings, choices, context, cancel, &progress};
//   StartkitItemReport now = co_await scan_by_kind(item, scope);
//   Result<StartkitItemReport> done = co_await install_by_kind(item, scope);
#pragma once

#include "runtime/task.hpp"
#include "startkit/item_scope.hpp"
#include "startkit/manifest.hpp"
#include "startkit/report.hpp"
#include "support/result.hpp"

namespace korvane_desktop::startkit {

// The item's state. Installs nothing and never fails: every failure ends as
// a report.
common::runtime::Task<StartkitItemReport> scan_by_kind(const StartkitItem& item, const ItemScope& scope);

// The install run's work on the item: scanned, and installed when the scan
// finds it missing, outdated or broken. An error is work that could not be
// done (an npm install that could not start or was stopped, ...).
common::runtime::Task<common::Result<StartkitItemReport>> install_by_kind(const StartkitItem& item,
                                                                          const ItemScope& scope);

}  // namespace korvane_desktop::startkit
