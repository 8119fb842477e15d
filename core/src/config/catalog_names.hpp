// Agent names in the settings, resolved through the built-in agent catalog.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::config {

// The catalog id of the agent this name or alias stands for.
std::optional<std::string> catalog_id_for(std::string_view name);
// Every catalog id, in catalog order.
std::vector<std::string> catalog_agent_ids();

}  // namespace common::config
