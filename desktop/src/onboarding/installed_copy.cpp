#include "onboarding/installed_copy.hpp"

namespace korvane_desktop::onboarding {

// TODO: answer from agent detection once it is available in this tree.
common::runtime::Task<std::optional<InstalledCopy>> configured_or_system_copy(std::string /*agent_id*/) {
  co_return std::nullopt;
}

common::runtime::Task<std::optional<InstalledCopy>> copy_for_toolchain_mode(std::string /*agent_id*/,
                                                                            std::string /*toolchain_mode*/) {
  co_return std::nullopt;
}

}  // namespace korvane_desktop::onboarding
