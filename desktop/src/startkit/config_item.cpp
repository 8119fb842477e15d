/*
 * Reports a configuration item as configured when its dotted settings key names a non-blank string
 * in the settings JSON, and otherwise as needing configuration, with the "configure" action.
 */
#include "startkit/config_item.hpp"

#include "support/dotted_path.hpp"
#include "support/unicode.hpp"

#include <string>

namespace korvane_desktop::startkit {

StartkitItemReport scan_config_item(const StartkitItem& item, const nlohmann::json& settings) {
  bool set = false;
  // An item without a settings_key always needs configuration.
  if (item.settings_key) {
    const nlohmann::json* value = common::find_dotted(settings, *item.settings_key);
    // A number, a boolean, or a string that is_blank accepts leaves the item unconfigured.
    set = value != nullptr && value->is_string() && !common::unicode::is_blank(value->get_ref<const std::string&>());
  }
  if (set) return base_report(item, StartkitItemStatus::Ok, "Configured");
  StartkitItemReport report = base_report(item, StartkitItemStatus::NeedsConfig, "Needs configuration");
  report.actions = {"configure"};
  return report;
}

}  // namespace korvane_desktop::startkit
