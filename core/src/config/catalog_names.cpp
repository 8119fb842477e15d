#include "config/catalog_names.hpp"

// Placeholder until the agent catalog is in the tree.
namespace common::config {
std::optional<std::string> catalog_id_for(std::string_view) { return std::nullopt; }
std::vector<std::string> catalog_agent_ids() { return {}; }
}  // namespace common::config
