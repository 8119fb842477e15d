#include "agent_detection/scan.hpp"

#include "config/config.hpp"
#include "agent_detection/source_catalog.hpp"
#include "runtime/spawn_blocking.hpp"
#include "runtime/task_set.hpp"

#include <chrono>

namespace common::agent_detection {

namespace fs = std::filesystem;

namespace {

void append(std::vector<GatheredPath>& to, const std::vector<fs::path>& paths, bool on_path) {
  for (const auto& p : paths) to.push_back({p, on_path});
}

}  // namespace

namespace {

// Steps 1 to 5 of the gathering, in their order, merged by path key.
std::vector<GatheredPath> gather(const std::string& agent_id, const AgentCommandSpec& spec, Platform platform,
                                 const std::vector<fs::path>& path_hits, const std::vector<fs::path>& package_paths) {
  std::vector<GatheredPath> gathered;
  append(gathered, path_hits, true);
  append(gathered, package_paths, false);
  append(gathered, system_candidate_paths(spec.program, platform), false);
  append(gathered, managed_candidate_paths(spec.program), false);
  if (agent_id == "codex") append(gathered, codex_app_paths(), false);
  // The first path of each key keeps its place; PATH hits come first, so
  // they keep their on-PATH flag.
  return dedupe_agent_command_paths(gathered);
}

// The candidates of the entries, in gathering order (versions[i] is the
// probe's answer for entries[i]), ranked.
AgentDetection rank(const AgentCommandSpec& spec, const std::vector<GatheredPath>& entries,
                    std::vector<std::optional<std::string>> versions, Platform platform) {
  const std::string data_dir = path_text(config::data_dir());
  std::vector<AgentCandidate> candidates;
  candidates.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    candidates.push_back(candidate_for_entry(spec, i, entries[i], std::move(versions[i]), data_dir, platform));
  }
  return detection_from_candidates(std::move(candidates));
}

}  // namespace

AgentDetection blocking::scan_agent(const std::string& agent_id, const AgentCommandSpec& spec,
                                   const ScanOptions& options) {
  const auto path_hits = blocking::user_shell_paths(spec.program, options);
  const auto package_paths = blocking::package_manager_candidate_paths(spec.program, options);
  const auto entries = gather(agent_id, spec, options.platform, path_hits, package_paths);
  std::vector<std::optional<std::string>> versions;
  versions.reserve(entries.size());
  for (const auto& entry : entries) {
    versions.push_back(blocking::command_version(entry.path, spec.version_arg, options.limits.version));
  }
  return rank(spec, entries, std::move(versions), options.platform);
}

runtime::Task<AgentDetection> scan_agent(std::string agent_id, AgentCommandSpec spec,
                                         std::shared_ptr<MachineScan> machine) {
  const Platform platform = machine->options().platform;
  // The login shell lists the PATH while the machine-wide queries run.
  machine->start_queries();
  runtime::TaskSet<std::vector<fs::path>> listing;
  runtime::TaskSet<std::optional<std::string>> probes;
  // Requested however this scan ends, a cancel included, and before its sets
  // go (it is declared after them): a probe of it still waiting for a slot
  // then starts nothing, even when a slot handed back by a sibling that the
  // cancel ended reaches it before its own cancellation does.
  const struct StopOnExit {
    runtime::CancelToken token;
    ~StopOnExit() { token.request(); }
  } stop;
  listing.spawn(shell_path_hits(spec.program, machine, stop.token));
  auto package_paths = co_await package_manager_paths(spec.program, machine);
  auto path_hits = co_await listing.join_in_order(runtime::OnFailure::CancelOthers);
  // File-system work (metadata, resolving links) runs off the runtime's
  // workers, as the probes do.
  // Blocking work owns what it uses: a cancelled scan does not wait for it.
  auto gather_job = [agent_id, spec, platform, hits = std::move(path_hits.front()),
                     package_paths = std::move(package_paths)] {
    return gather(agent_id, spec, platform, hits, package_paths);
  };
  const auto entries = co_await runtime::spawn_blocking(std::move(gather_job));

  // Every version probe at once; the answers come back in gathering order.
  for (const auto& entry : entries) probes.spawn(probe_version(entry.path, spec.version_arg, machine, stop.token));
  auto versions = co_await probes.join_in_order(runtime::OnFailure::CancelOthers);
  auto rank_job = [spec, entries, versions = std::move(versions), platform]() mutable {
    return rank(spec, entries, std::move(versions), platform);
  };
  co_return co_await runtime::spawn_blocking(std::move(rank_job));
}

runtime::Task<AgentDetection> scan_agent(std::string agent_id, AgentCommandSpec spec, ScanOptions options) {
  co_return co_await scan_agent(std::move(agent_id), std::move(spec), MachineScan::create(std::move(options)));
}

runtime::Task<Result<AgentDetection>> scan_agent_by_id(std::string agent_id, std::shared_ptr<MachineScan> machine) {
  KORVANE_CO_TRY(AgentSourceCatalog catalog, source_catalog());
  KORVANE_CO_TRY(AgentCommandSpec spec, agent_command_spec(catalog, agent_id, machine->options().platform));
  co_return co_await scan_agent(std::move(agent_id), std::move(spec), std::move(machine));
}

runtime::Task<Result<AgentDetection>> scan_agent_by_id(std::string agent_id, ScanOptions options) {
  co_return co_await scan_agent_by_id(std::move(agent_id), MachineScan::create(std::move(options)));
}

std::uint64_t now_unix_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

}  // namespace common::agent_detection
