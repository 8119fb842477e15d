// Detection scan against bare process spawning.
//
// Builds a fake machine in a temporary HOME: a login shell whose PATH lists
// N folders that each hold a copy of the tool, and package managers that
// print nothing. Every probe exits at once. Prints the one-at-a-time scan's
// time beside the time of spawning the very same processes bare
// (posix_spawn + waitpid, one after another) and through the process runner
// with captured output, so the scan's own overhead can be read off. (The
// concurrent whole-machine scan against its floor: machine_scan_bench.)
//
//   detection_bench [copies=100] [rounds=5]
#include "agent_detection/path_listing.hpp"
#include "agent_detection/scan.hpp"
#include "process/command.hpp"
#include "testing/fixtures.hpp"
#include "support.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace ad = common::agent_detection;
using korvane_bench::Clock;
using korvane_bench::median;
using korvane_bench::ms_since;
using korvane_bench::write_tool;

// Spawns the command with standard output and error on /dev/null and waits
// for it.
void spawn_and_wait(const ad::ProbeCommand& command) {
  std::vector<char*> args;
  args.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& a : command.args) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
}

}  // namespace

int main(int argc, char** argv) {
  const int copies = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

  const korvane_testing::TempDir scratch("korvane-bench");
  const fs::path root = scratch.path();
  const fs::path home = root / "home";
  const fs::path bin = root / "bin";
  const std::string program = "kvbench";

  std::string login_path;
  for (int i = 0; i < copies; ++i) {
    const fs::path dir = root / "copies" / std::to_string(i);
    write_tool(dir / program, "echo 'kvbench 1.0." + std::to_string(i) + "'\n");
    login_path += dir.native() + ":";
  }
  login_path += "/usr/bin:/bin";
  write_tool(bin / "shell", "PATH='" + login_path + "'\nexport PATH\nexec /bin/sh -c \"$2\"\n");
  for (const char* tool : {"npm", "bun", "pnpm", "yarn", "brew"}) write_tool(bin / tool, "exit 0\n");
  fs::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  setenv("SHELL", (bin / "shell").c_str(), 1);
  setenv("PATH", (bin.native() + ":/usr/bin:/bin").c_str(), 1);

  ad::AgentCommandSpec spec;
  spec.program = program;

  // The very processes the scan starts: the login shell's listing, the
  // machine-wide queries, then each copy's version probe.
  std::vector<ad::ProbeCommand> probes = {ad::unix_path_listing_command(program)};
  for (const ad::PackageQuery query : ad::kPackageQueries) probes.push_back(ad::package_query_command(query));
  for (int i = 0; i < copies; ++i) {
    probes.push_back(ad::command_for_version_check(root / "copies" / std::to_string(i) / program, spec.version_arg));
  }

  std::vector<double> scan_ms, bare_ms, runner_ms;
  std::size_t found = 0;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    const auto detection = ad::blocking::scan_agent("bench", spec, {});
    scan_ms.push_back(ms_since(start));
    found = detection.candidates.size();

    start = Clock::now();
    for (const auto& probe : probes) spawn_and_wait(probe);
    bare_ms.push_back(ms_since(start));

    start = Clock::now();
    for (const auto& probe : probes) (void)ad::blocking::run_probe(probe, std::chrono::seconds(30));
    runner_ms.push_back(ms_since(start));
  }

  const double scan = median(scan_ms);
  const double bare = median(bare_ms);
  const double runner = median(runner_ms);
  const int processes = static_cast<int>(probes.size());
  std::printf("detection scan: %d copies found of %d, %d processes per scan, median of %d rounds\n",
              static_cast<int>(found), copies, processes, rounds);
  std::printf("  one-at-a-time scan  %9.2f ms  (%.3f ms per process)\n", scan, scan / processes);
  std::printf("  bare spawn + wait   %9.2f ms  (%.3f ms per process)\n", bare, bare / processes);
  std::printf("  runner, captured    %9.2f ms  (%.3f ms per process)\n", runner, runner / processes);
  std::printf("  scan overhead       %9.2f ms  (%+.1f%% over bare spawning)\n", scan - bare,
              bare > 0 ? 100.0 * (scan - bare) / bare : 0.0);
  return found == static_cast<std::size_t>(copies) ? 0 : 2;
}
