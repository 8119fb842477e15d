// Stand-in for the agent catalog's alias lookup until the catalog module
// lands: no alias is known, so every id is looked up verbatim.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace common::agent_state::detail {

inline std::optional<std::string> catalog_id_for_alias(std::string_view) { return std::nullopt; }

}  // namespace common::agent_state::detail
