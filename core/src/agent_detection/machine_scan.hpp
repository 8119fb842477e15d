// One whole-machine detection scan: what the scans of several agents share.
//
// The package managers' global folders belong to the machine, not to an
// agent: each of its queries (npm prefix -g, npm root -g, bun pm bin -g,
// pnpm bin -g, yarn global bin, brew --prefix) runs once per MachineScan, all
// of them at once on first use, and every agent scanned in it reads the same
// answer. Every child process of the scan (login shells, queries, version
// probes) runs in one of the program's probe slots (probe_slots(),
// shared with every other scan), which it holds until it has been reaped;
// each keeps its own time limit, counted from its own start.
//
//   auto machine = MachineScan::create(options);
//   // any number of agents, at the same time:
//   AgentDetection d = co_await scan_agent(id, spec, machine);
//
// A MachineScan lives as long as the scans and the queries that hold it.
#pragma once

#include "agent_detection/probes.hpp"
#include "process/command.hpp"
#include "runtime/cancel_token.hpp"
#include "runtime/task.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace common::agent_detection {

class MachineScan : public std::enable_shared_from_this<MachineScan> {
 public:
  static constexpr std::size_t kMaxProcesses = kMaxProbeProcesses;

  static std::shared_ptr<MachineScan> create(ScanOptions options = {});
  MachineScan(const MachineScan&) = delete;
  MachineScan& operator=(const MachineScan&) = delete;

  const ScanOptions& options() const { return options_; }

  // Starts the machine-wide queries, unless they have been started.
  void start_queries();
  // The lines one query printed (its output lines, as stdout_lines gives
  // them). Starts the queries first when needed; every call of one
  // MachineScan gets the same answer.
  runtime::Task<std::vector<std::string>> query_lines(PackageQuery query);

  // Runs a probe in a slot: waits (cancellably) for a free slot, then runs
  // it with its limit (ended with its group past it). Nothing when it cannot
  // start or passes its limit. A probe whose `stop` has been requested by the
  // time it has its slot starts nothing and ends as a cancelled wait does
  // (operation_aborted): the scan it belongs to has stopped, and a slot that
  // a sibling ended by that stop handed back may reach this task before the
  // task's own cancellation does.
  runtime::Task<std::optional<process::Output>> run(ProbeCommand command, std::chrono::milliseconds limit,
                                                    runtime::CancelToken stop = {});

  // The most child processes of this scan that have existed at once (from
  // taking a slot until reaped).
  std::size_t most_processes_at_once() const { return most_running_.load(); }

 private:
  explicit MachineScan(ScanOptions options);

  struct Query;
  static runtime::Task<void> run_query(std::shared_ptr<MachineScan> self, PackageQuery query);

  struct Slot;

  ScanOptions options_;
  std::atomic<std::size_t> running_{0};
  std::atomic<std::size_t> most_running_{0};
  std::atomic<bool> queries_started_{false};
  std::vector<std::shared_ptr<Query>> queries_;
};

// The probes of one agent's scan, run within a machine scan.
// PATH hits: the login shell's listing (where.exe on Windows).
runtime::Task<std::vector<std::filesystem::path>> shell_path_hits(std::string program,
                                                                  std::shared_ptr<MachineScan> machine,
                                                                  runtime::CancelToken stop = {});
// The package managers' folders holding the program, from the shared
// queries, in the order of the queries, each path once.
runtime::Task<std::vector<std::filesystem::path>> package_manager_paths(std::string program,
                                                                        std::shared_ptr<MachineScan> machine);
// The version probe of one copy.
runtime::Task<std::optional<std::string>> probe_version(std::filesystem::path path, std::string version_arg,
                                                        std::shared_ptr<MachineScan> machine,
                                                        runtime::CancelToken stop = {});

}  // namespace common::agent_detection
