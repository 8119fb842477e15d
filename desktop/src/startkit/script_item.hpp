// Script items (any other kind): examined by their platform's detect script
// and installed by its install script, through the script runner.
#pragma once

#include "runtime/task.hpp"
#include "startkit/item_scope.hpp"
#include "startkit/manifest.hpp"
#include "startkit/report.hpp"
#include "support/result.hpp"

namespace korvane_desktop::startkit {

// The manual-install hints of the Git and Node.js items, for a report that
// is missing, outdated, broken or blocked; other reports pass unchanged.
StartkitItemReport apply_manual_guidance(StartkitItemReport report, const StartkitItem& item);

// An item examined by its platform's detect script, with the manual guidance
// applied to the script's answer: "pending" without a `detect` table,
// "blocked" without a script for the platform, "error" with the failure's
// text when the script run fails. The script runs under the scope's cancel
// token: in an install run the run's cancel stops it (its whole process
// group) and the item ends as
// cancelled_report of its base report; the scan command's token is never
// requested.
common::runtime::Task<StartkitItemReport> scan_script_item(const StartkitItem& item, const ItemScope& scope);

// Scanned and, when missing, outdated or broken, installed with its
// platform's install script (which the scope's cancel token stops);
// "blocked" without an `install` table or without a script for the
// platform.
common::runtime::Task<common::Result<StartkitItemReport>> execute_item_with_cancel(const StartkitItem& item,
                                                                                   const ItemScope& scope);

}  // namespace korvane_desktop::startkit
