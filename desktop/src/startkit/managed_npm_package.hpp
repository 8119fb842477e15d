// Managed npm package items (kind "managed_npm_package"): an npm package
// installed into the item's own directory below the Startkit's managed
// dependencies directory.
#pragma once

#include "runtime/task.hpp"
#include "startkit/item_scope.hpp"
#include "startkit/manifest.hpp"
#include "startkit/paths.hpp"
#include "startkit/report.hpp"
#include "support/result.hpp"

#include <filesystem>

namespace korvane_desktop::startkit {

// An npm package in the item's managed directory (below the work
// directory; without one, an error report with its text).
StartkitItemReport scan_managed_npm_package_item(const StartkitItem& item,
                                                 const common::Result<std::filesystem::path>& work_dir);

// Scanned, and when missing installed into its managed directory (its
// "running" step and npm's lines go to the progress callback), then scanned
// again. An install that fails is an error.
common::runtime::Task<common::Result<StartkitItemReport>> run_managed_npm_package_item(const StartkitItem& item,
                                                                                       const ItemScope& scope);

}  // namespace korvane_desktop::startkit
