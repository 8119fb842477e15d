// The program's detection scan of one agent against bare process spawning.
//
// Builds a fake machine in a temporary HOME: a login shell whose PATH lists
// N folders that each hold a copy of the tool, and package managers that
// print nothing. Every probe exits at once. Each round times, in an order
// rotated from round to round:
//
//   scan      the scan the program's commands run (scan_agent on a machine
//             scan of its own: the listing and the machine-wide queries at
//             once, then the version probes, at most 16 processes at once)
//   runner    the very same processes through the process runner with
//             captured output, started the same way
//   floor     the very same processes bare (posix_spawn + waitpid), started
//             the same way
//
// and prints the minimum, median and maximum of each and of the per-round
// ratios against the floor. (The whole-machine scan of every agent:
// machine_scan_bench.)
//
//   detection_bench [copies=100] [rounds=5]
#include "agent_detection/machine_scan.hpp"
#include "agent_detection/path_listing.hpp"
#include "agent_detection/scan.hpp"
#include "process/command.hpp"
#include "runtime/task.hpp"
#include "testing/fixtures.hpp"
#include "support.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace ad = common::agent_detection;
using korvane_bench::run_in_parallel;
using korvane_bench::write_tool;

// Spawns the command as the process runner sets its children up (standard
// streams on /dev/null here, no other descriptors, a session of its own) and
// waits for it.
void spawn_and_wait(const ad::ProbeCommand& command) {
  std::vector<char*> args;
  args.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& a : command.args) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
  }
  posix_spawnattr_destroy(&attr);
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
  // The very processes the scan starts: the login shell's listing and the
  // machine-wide queries at once, then each copy's version probe.
  std::vector<ad::ProbeCommand> first_wave = {ad::unix_path_listing_command(program)};
  for (const ad::PackageQuery query : ad::kPackageQueries) first_wave.push_back(ad::package_query_command(query));
  std::vector<ad::ProbeCommand> version_probes;
  for (int i = 0; i < copies; ++i) {
    version_probes.push_back(
        ad::command_for_version_check(root / "copies" / std::to_string(i) / program, spec.version_arg));
  }
  // Both waves, as the scan runs them: the first all at once, the probes at
  // most as many at once as the scan allows.
  auto in_waves = [&](const std::function<void(const ad::ProbeCommand&)>& run) {
    run_in_parallel(first_wave.size(), first_wave.size(), [&](std::size_t i) { run(first_wave[i]); });
    run_in_parallel(version_probes.size(), ad::MachineScan::kMaxProcesses,
                    [&](std::size_t i) { run(version_probes[i]); });
  };

  std::size_t found = 0;
  const auto times = korvane_bench::timed_rounds(rounds, {
      [&] { found = common::runtime::block_on(ad::scan_agent("bench", spec)).candidates.size(); },
      [&] { in_waves([](const ad::ProbeCommand& c) { (void)ad::blocking::run_probe(c, std::chrono::seconds(30)); }); },
      [&] { in_waves(spawn_and_wait); },
  });

  const int processes = static_cast<int>(first_wave.size() + version_probes.size());
  std::printf("detection scan: %d copies found of %d, %d processes per scan, %d rounds, the order rotated\n",
              static_cast<int>(found), copies, processes, rounds);
  korvane_bench::print_against_floor({"scan", "runner", "floor"}, times, "%10.2f");
  return found == static_cast<std::size_t>(copies) ? 0 : 2;
}
