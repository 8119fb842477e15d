#include "agent_detection/scan.hpp"

#include "config/config.hpp"
#include "agent_detection/source_catalog.hpp"

#include <chrono>

namespace common::agent_detection {

namespace fs = std::filesystem;

namespace {

void append(std::vector<GatheredPath>& to, const std::vector<fs::path>& paths, bool on_path) {
  for (const auto& p : paths) to.push_back({p, on_path});
}

}  // namespace

AgentDetection blocking::scan_agent(const std::string& agent_id, const AgentCommandSpec& spec,
                                   const ScanOptions& options) {
  std::vector<GatheredPath> gathered;
  append(gathered, blocking::user_shell_paths(spec.program, options), true);
  append(gathered, blocking::package_manager_candidate_paths(spec.program, options), false);
  append(gathered, system_candidate_paths(spec.program), false);
  append(gathered, managed_candidate_paths(spec.program), false);
  if (agent_id == "codex") append(gathered, codex_app_paths(), false);

  // The first path of each key keeps its place; PATH hits come first, so
  // they keep their on-PATH flag.
  const auto entries = dedupe_agent_command_paths(gathered);
  const std::string data_dir = path_text(config::data_dir());
  std::vector<AgentCandidate> candidates;
  candidates.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto version = blocking::command_version(entries[i].path, spec.version_arg, options.limits.version);
    candidates.push_back(candidate_for_entry(spec, i, entries[i], std::move(version), data_dir));
  }
  return detection_from_candidates(std::move(candidates));
}

runtime::Task<AgentDetection> scan_agent(std::string agent_id, AgentCommandSpec spec, ScanOptions options) {
  co_return co_await runtime::spawn_blocking([&] { return blocking::scan_agent(agent_id, spec, options); });
}

runtime::Task<Result<AgentDetection>> scan_agent_by_id(std::string agent_id, ScanOptions options) {
  auto catalog = source_catalog();
  if (!catalog) co_return std::move(catalog).error();
  auto spec = agent_command_spec(*catalog, agent_id, options.platform);
  if (!spec) co_return std::move(spec).error();
  co_return co_await scan_agent(std::move(agent_id), std::move(spec).value(), options);
}

std::uint64_t now_unix_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

}  // namespace common::agent_detection
