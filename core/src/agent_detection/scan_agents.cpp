// The whole-machine scan: one task per scannable agent.
#include "agent_detection/scan.hpp"

#include "agent_detection/source_catalog.hpp"
#include "resources/agents.hpp"
#include "runtime/catching.hpp"
#include "runtime/task_set.hpp"

namespace common::agent_detection {

namespace {

using IdAndDetection = std::pair<std::string, AgentDetection>;

// Pairs each detection with its agent id, since results come back in completion order and the id
// cannot be recovered from position.
runtime::Task<IdAndDetection> scan_one(AgentScan scan, std::string agent_id, AgentCommandSpec spec,
                                       std::shared_ptr<MachineScan> machine) {
  // agent_id is copied into the call so it is still available for the pair; spec and machine are
  // moved.
  auto detection = co_await scan(agent_id, std::move(spec), std::move(machine));
  co_return IdAndDetection{std::move(agent_id), std::move(detection)};
}

}  // namespace

runtime::Task<Result<AgentDetectionFile>> scan_agents(ScanOptions options, AgentScan scan) {
  // An empty AgentScan, the default, falls back to the real scan_agent.
  if (!scan) {
    scan = [](std::string id, AgentCommandSpec spec, std::shared_ptr<MachineScan> machine) {
      return scan_agent(std::move(id), std::move(spec), std::move(machine));
    };
  }
  KORVANE_CO_TRY(AgentSourceCatalog catalog, source_catalog());
  // Every spec is resolved before any scan starts, so a failure leaves no
  // task behind.
  std::vector<std::pair<std::string, AgentCommandSpec>> scannable;
  for (const auto& def : resources::AGENTS) {
    // Skipped agents get no entry in the file at all.
    if (def.direct_only || !def.supports_current_platform(options.platform)) continue;
    // Any unresolvable spec aborts the whole scan with that error before a task is spawned.
    KORVANE_CO_TRY(AgentCommandSpec spec, agent_command_spec(catalog, def.id, options.platform));
    scannable.emplace_back(def.id, std::move(spec));
  }

  // The agents share the machine's package-manager queries and its process slots.
  const auto machine = MachineScan::create(options);
  runtime::TaskSet<IdAndDetection> tasks;
  // Every task shares the same machine and gets its own copy of scan.
  for (auto& [id, spec] : scannable) tasks.spawn(scan_one(scan, id, std::move(spec), machine));
  // A failure in any task cancels the rest, and the resulting error is returned early.
  KORVANE_CO_TRY(std::vector<IdAndDetection> results,
                 co_await runtime::catching(tasks.join_in_completion_order(runtime::OnFailure::CancelOthers),
                                            "agent scan task failed"));

  AgentDetectionFile file;
  file.platform = std::string(platform_name(options.platform));
  // Keyed by id, so the order in which tasks finished does not affect the file.
  for (auto& [id, detection] : results) file.agents.insert_or_assign(std::move(id), std::move(detection));
  // Taken after every scan has finished, so it marks completion, not start.
  file.scanned_at_unix_ms = now_unix_ms();
  co_return file;
}

runtime::Task<Result<nlohmann::ordered_json>> rescan_agent_entries(ScanOptions options) {
  // Errors from scan_agents pass through unchanged.
  KORVANE_CO_TRY(AgentDetectionFile file, co_await scan_agents(options));
  co_return detection_file_to_json(file);
}

}  // namespace common::agent_detection
