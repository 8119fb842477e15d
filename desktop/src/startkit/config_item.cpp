#include "startkit/config_item.hpp"

#include "support/unicode.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace korvane_desktop::startkit {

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

}  // namespace korvane_desktop::startkit
