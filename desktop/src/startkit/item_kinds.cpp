#include "startkit/item_kinds.hpp"

#include "startkit/agent_cli.hpp"
#include "startkit/config_item.hpp"
#include "startkit/managed_npm_package.hpp"
#include "startkit/script_item.hpp"

#include <cstdlib>

namespace korvane_desktop::startkit {

namespace runtime = common::runtime;
using common::Result;

// Each switch names every kind and has no default: the build refuses one
// that leaves a kind out (-Werror=switch).

runtime::Task<StartkitItemReport> scan_by_kind(const StartkitItem& item, const ItemScope& scope) {
  switch (item.kind) {
    case ItemKind::AgentTool:
      co_return co_await scan_agent_cli_item(item, scope);
    case ItemKind::ManagedNpmPackage:
      co_return scan_managed_npm_package_item(item, scope.context.paths.work_dir);
    case ItemKind::Config:
      co_return scan_config_item(item, scope.settings);
    case ItemKind::Script:
      co_return co_await scan_script_item(item, scope);
  }
  std::abort();  // an ItemKind holds one of the values above
}

runtime::Task<Result<StartkitItemReport>> install_by_kind(const StartkitItem& item, const ItemScope& scope) {
  switch (item.kind) {
    case ItemKind::AgentTool:
      co_return co_await execute_agent_cli_item(item, scope);
    case ItemKind::ManagedNpmPackage:
      co_return co_await run_managed_npm_package_item(item, scope);
    case ItemKind::Config:
      co_return scan_config_item(item, scope.settings);  // the user sets it on the page: its scan is all there is
    case ItemKind::Script:
      co_return co_await execute_item_with_cancel(item, scope);
  }
  std::abort();  // an ItemKind holds one of the values above
}

}  // namespace korvane_desktop::startkit
