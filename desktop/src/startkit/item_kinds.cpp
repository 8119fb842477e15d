#include "startkit/item_kinds.hpp"

#include "startkit/install_run.hpp"
#include "startkit/scan.hpp"

#include <iterator>

namespace korvane_desktop::startkit {

namespace runtime = common::runtime;

namespace {

runtime::Task<StartkitItemReport> scan_agent_tool(const StartkitItem& item, const ItemScope& scope) {
  co_return co_await scan_agent_cli_item(item, item.agent_id, scope.choices, *scope.context.services,
                                         scope.context.platform);
}

runtime::Task<StartkitItemReport> scan_managed_npm_package(const StartkitItem& item, const ItemScope& scope) {
  co_return scan_managed_npm_package_item(item, scope.context.temp_base);
}

runtime::Task<StartkitItemReport> scan_config(const StartkitItem& item, const ItemScope& scope) {
  co_return scan_config_item(item, scope.settings);
}

constexpr ItemKindWork kKinds[] = {
    {ItemKind::AgentTool, scan_agent_tool, install_agent_tool_item},
    {ItemKind::ManagedNpmPackage, scan_managed_npm_package, run_managed_npm_package_item},
    {ItemKind::Config, scan_config, execute_item_with_cancel},
    {ItemKind::Script, scan_script_item, execute_item_with_cancel},
};

}  // namespace

const ItemKindWork& kind_work(ItemKind kind) {
  for (const ItemKindWork& work : kKinds)
    if (work.kind == kind) return work;
  return kKinds[std::size(kKinds) - 1];  // every kind has its row
}

}  // namespace korvane_desktop::startkit
