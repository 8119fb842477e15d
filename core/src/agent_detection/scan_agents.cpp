// The whole-machine scan: one task per scannable agent.
#include "agent_detection/scan.hpp"

#include "agent_detection/source_catalog.hpp"
#include "resources/agents.hpp"

namespace common::agent_detection {

namespace {

using IdAndDetection = std::pair<std::string, AgentDetection>;

runtime::Task<IdAndDetection> scan_one(AgentScan scan, std::string agent_id, AgentCommandSpec spec,
                                       std::shared_ptr<MachineScan> machine) {
  auto scanning = scan(agent_id, std::move(spec), std::move(machine));
  auto detection = co_await std::move(scanning);
  co_return IdAndDetection{std::move(agent_id), std::move(detection)};
}

}  // namespace

runtime::Task<Result<AgentDetectionFile>> scan_agents(ScanOptions options, AgentScan scan) {
  if (!scan) {
    scan = [](std::string id, AgentCommandSpec spec, std::shared_ptr<MachineScan> machine) {
      return scan_agent(std::move(id), std::move(spec), std::move(machine));
    };
  }
  auto catalog = source_catalog();
  if (!catalog) co_return std::move(catalog).error();
  // Every spec is resolved before any scan starts, so a failure leaves no
  // task behind.
  std::vector<std::pair<std::string, AgentCommandSpec>> scannable;
  for (const auto& def : resources::AGENTS) {
    if (def.direct_only || !def.supports_current_platform(options.platform)) continue;
    auto spec = agent_command_spec(*catalog, def.id, options.platform);
    if (!spec) co_return std::move(spec).error();
    scannable.emplace_back(def.id, std::move(spec).value());
  }

  // The agents share the machine's package-manager queries and its process slots.
  const auto machine = MachineScan::create(options);
  runtime::TaskSet<IdAndDetection> tasks;
  for (auto& [id, spec] : scannable) tasks.spawn(scan_one(scan, id, std::move(spec), machine));
  std::vector<IdAndDetection> results;
  try {
    auto joined = tasks.join_in_completion_order(runtime::OnFailure::CancelOthers);
    results = co_await std::move(joined);
  } catch (const std::exception& e) {
    co_return Error(std::string("agent scan task failed: ") + e.what());
  }

  AgentDetectionFile file;
  file.platform = std::string(platform_name(options.platform));
  for (auto& [id, detection] : results) file.agents.insert_or_assign(std::move(id), std::move(detection));
  file.scanned_at_unix_ms = now_unix_ms();
  co_return file;
}

runtime::Task<Result<nlohmann::ordered_json>> rescan_agent_entries(ScanOptions options) {
  auto file = co_await scan_agents(options);
  if (!file) co_return std::move(file).error();
  co_return detection_file_to_json(*file);
}

}  // namespace common::agent_detection
