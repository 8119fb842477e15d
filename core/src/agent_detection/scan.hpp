// Detection scans: every installed copy of one agent's tool, and of every
// scannable agent at once.
#pragma once

#include "agent_detection/candidate.hpp"
#include "agent_detection/detection_json.hpp"
#include "agent_detection/machine_scan.hpp"
#include "agent_detection/probes.hpp"
#include "runtime/task.hpp"
#include "support/result.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace common::agent_detection {

// Gathers, version-probes and ranks every copy of the agent's tool, within a
// whole-machine scan: the login shell's PATH listing and the machine's
// package-manager queries at once, then every version probe at once. The
// candidates are put together in the order they were gathered, whatever
// order the probes finish in, so the result is the one-at-a-time scan's.
// Never fails: a probe that fails contributes nothing.
runtime::Task<AgentDetection> scan_agent(std::string agent_id, AgentCommandSpec spec,
                                         std::shared_ptr<MachineScan> machine);
// The same on a machine scan of its own.
runtime::Task<AgentDetection> scan_agent(std::string agent_id, AgentCommandSpec spec, ScanOptions options = {});

namespace blocking {
// The same scan on the calling thread, which it blocks, every probe awaited
// before the next starts.
AgentDetection scan_agent(const std::string& agent_id, const AgentCommandSpec& spec, const ScanOptions& options);
}  // namespace blocking

// `scan_agent` with the command description taken from the source catalog (falling back to
// the agent catalog). Fails only when the catalog does not parse or no
// catalog knows the id.
runtime::Task<Result<AgentDetection>> scan_agent_by_id(std::string agent_id, ScanOptions options = {});
runtime::Task<Result<AgentDetection>> scan_agent_by_id(std::string agent_id, std::shared_ptr<MachineScan> machine);

// Milliseconds since the Unix epoch; 0 before it.
std::uint64_t now_unix_ms();

// The scan of one agent that scan_agents runs in each of its tasks.
using AgentScan = std::function<runtime::Task<AgentDetection>(std::string agent_id, AgentCommandSpec spec,
                                                              std::shared_ptr<MachineScan> machine)>;

// Scans every agent of the catalog that is a command-line tool of this
// platform, one task per agent within one machine scan, and returns the whole
// document. The first task that fails ends the scan at once with its error
// and cancels the others. `scan_one` stands in for scan_agent (tests).
runtime::Task<Result<AgentDetectionFile>> scan_agents(ScanOptions options = {}, AgentScan scan_one = {});

// The body of the command of the same name: the JSON document of
// `scan_agents` (keys in their fixed order; write it with record::dump for
// the compact text), or the error whose outermost text rejects the call.
runtime::Task<Result<nlohmann::ordered_json>> rescan_agent_entries(ScanOptions options = {});

}  // namespace common::agent_detection
