// The whole-machine scan: one task per scannable agent.
#include "agent_detection/scan.hpp"

#include "agent_detection/source_catalog.hpp"
#include "resources/agents.hpp"

namespace common::agent_detection {

namespace {

using IdAndDetection = std::pair<std::string, AgentDetection>;

runtime::Task<IdAndDetection> scan_one(std::string agent_id, AgentCommandSpec spec, ScanOptions options) {
  auto detection = co_await scan_agent(agent_id, std::move(spec), options);
  co_return IdAndDetection{std::move(agent_id), std::move(detection)};
}

}  // namespace

runtime::Task<Result<AgentDetectionFile>> scan_agents(ScanOptions options) {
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

  runtime::TaskSet<IdAndDetection> tasks;
  for (auto& [id, spec] : scannable) tasks.spawn(scan_one(id, std::move(spec), options));
  std::vector<IdAndDetection> results;
  try {
    results = co_await tasks.join_in_completion_order();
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
