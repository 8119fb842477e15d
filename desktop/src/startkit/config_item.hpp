// Configuration items (kind "config"): a value the user sets on the page,
// looked up in the `settings` argument. The user sets it; nothing installs
// it.
#pragma once

#include "startkit/manifest.hpp"
#include "startkit/report.hpp"

#include <nlohmann/json.hpp>

namespace korvane_desktop::startkit {

// A value looked up in the `settings` argument by the item's dotted
// `settings_key`: "ok"/"Configured" for a non-blank string, otherwise
// "needs_config"/"Needs configuration" with the action "configure".
StartkitItemReport scan_config_item(const StartkitItem& item, const nlohmann::json& settings);

}  // namespace korvane_desktop::startkit
