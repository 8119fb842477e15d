// A whole-machine scan against the floor its processes allow.
//
// Builds a fake machine in a temporary HOME: a login shell, npm, bun, pnpm,
// yarn and brew, and six copies of each of the catalog's two command-line
// agents (two on the login PATH, one each in the npm prefix and in bun's,
// pnpm's and yarn's folders). Every one of those processes sleeps for the
// given time (100 ms by default) before it answers.
//
// Times, every round in an order rotated from round to round:
//   scan_agents     the whole-machine scan as the program runs it
//   one at a time   the same agents scanned as before, each probe awaited
//                   before the next starts (the agents side by side)
//   floor           the very same processes started as early as their data
//                   allows: the login shells and the six queries at once,
//                   then every version probe at once
// and prints the minimum, median and maximum of each and of the per-round
// ratios against the floor.
//
//   machine_scan_bench [delay_ms=100] [rounds=5]
#include "agent_detection/machine_scan.hpp"
#include "agent_detection/path_listing.hpp"
#include "agent_detection/scan.hpp"
#include "agent_detection/source_catalog.hpp"
#include "process/command.hpp"
#include "testing/fixtures.hpp"
#include "support.hpp"
#include "runtime/task_set.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace ad = common::agent_detection;
using korvane_bench::write_tool;

// Runs every command at once, each through the process runner with both
// streams captured, and waits for all of them.
void run_all_at_once(const std::vector<ad::ProbeCommand>& commands) {
  std::vector<std::thread> threads;
  threads.reserve(commands.size());
  for (const auto& c : commands) {
    threads.emplace_back([&c] { (void)ad::blocking::run_probe(c, std::chrono::seconds(30)); });
  }
  for (auto& t : threads) t.join();
}

}  // namespace

int main(int argc, char** argv) {
  const int delay_ms = argc > 1 ? std::max(0, std::atoi(argv[1])) : 100;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  char sleep_text[32];
  std::snprintf(sleep_text, sizeof sleep_text, "sleep %d.%03d\n", delay_ms / 1000, delay_ms % 1000);
  const std::string pause = sleep_text;

  const korvane_testing::TempDir dir("korvane-machine-bench");
  const fs::path root = dir.path();
  const fs::path home = root / "home";
  const fs::path bin = root / "bin";
  const fs::path npm_prefix = root / "npm";
  const fs::path brew_prefix = root / "brew";
  fs::create_directories(home);
  fs::create_directories(brew_prefix);

  auto catalog = ad::source_catalog();
  if (!catalog) return 1;
  std::vector<std::pair<std::string, ad::AgentCommandSpec>> agents;
  for (const char* id : {"claude", "codex"}) {
    auto spec = ad::agent_command_spec(*catalog, id, common::build_platform());
    if (!spec) return 1;
    agents.emplace_back(id, std::move(*spec));
  }

  // Six copies of each agent's tool.
  const std::vector<fs::path> folders = {root / "path1", root / "path2", npm_prefix / "bin",
                                         root / "bun",   root / "pnpm",  root / "yarn"};
  std::vector<ad::ProbeCommand> version_probes;
  for (const auto& [id, spec] : agents) {
    for (std::size_t i = 0; i < folders.size(); ++i) {
      const fs::path copy = folders[i] / spec.program;
      write_tool(copy, pause + "echo '" + spec.program + " 1.0." + std::to_string(i) + "'\n");
      version_probes.push_back(ad::command_for_version_check(copy, spec.version_arg));
    }
  }
  write_tool(bin / "shell", pause + "PATH='" + (root / "path1").native() + ":" + (root / "path2").native() +
                                ":/usr/bin:/bin'\nexport PATH\nexec /bin/sh -c \"$2\"\n");
  write_tool(bin / "npm", pause + "case \"$1\" in\n  prefix) echo '" + npm_prefix.native() +
                              "' ;;\n  root) echo '" + (npm_prefix / "lib/node_modules").native() + "' ;;\nesac\n");
  write_tool(bin / "bun", pause + "echo '" + (root / "bun").native() + "'\n");
  write_tool(bin / "pnpm", pause + "echo '" + (root / "pnpm").native() + "'\n");
  write_tool(bin / "yarn", pause + "echo '" + (root / "yarn").native() + "'\n");
  write_tool(bin / "brew", pause + "echo '" + brew_prefix.native() + "'\n");
  setenv("HOME", home.c_str(), 1);
  setenv("SHELL", (bin / "shell").c_str(), 1);
  setenv("PATH", (bin.native() + ":/usr/bin:/bin").c_str(), 1);

  std::vector<ad::ProbeCommand> first_wave;
  for (const auto& [id, spec] : agents) {
    first_wave.push_back({(bin / "shell").native(), {"-lic", ad::unix_path_listing_script(spec.program)}});
  }
  for (const ad::PackageQuery q : ad::kPackageQueries) first_wave.push_back(ad::package_query_command(q));

  std::size_t found = 0, found_serial = 0, most_at_once = 0;
  bool same = true;
  ad::AgentDetectionFile file;
  std::vector<ad::AgentDetection> serial(agents.size());
  const auto times = korvane_bench::timed_rounds(rounds, {
      [&] {
        auto scanned = common::runtime::block_on(ad::scan_agents());
        if (!scanned) std::exit(1);
        file = std::move(*scanned);
      },
      // The agents side by side, each scan one probe after another.
      [&] {
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < agents.size(); ++i) {
          threads.emplace_back([&, i] { serial[i] = ad::blocking::scan_agent(agents[i].first, agents[i].second, {}); });
        }
        for (auto& t : threads) t.join();
      },
      [&] {
        run_all_at_once(first_wave);
        run_all_at_once(version_probes);
      },
  });
  for (const auto& [id, d] : file.agents) found += d.candidates.size();
  for (std::size_t i = 0; i < agents.size(); ++i) {
    found_serial += serial[i].candidates.size();
    if (file.agents[agents[i].first] != serial[i]) same = false;
  }

  // The same scan once more, to see how many processes ran at once.
  auto machine = ad::MachineScan::create();
  common::runtime::block_on([](auto specs, auto shared) -> common::runtime::Task<int> {
    common::runtime::TaskSet<ad::AgentDetection> set;
    for (auto& [id, spec] : specs) set.spawn(ad::scan_agent(id, spec, shared));
    co_await set.join_in_order();
    co_return 0;
  }(agents, machine));
  most_at_once = machine->most_processes_at_once();

  std::printf("whole-machine scan: 2 agents, %zu copies found (%zu expected), %zu processes, every one %d ms;"
              " %d rounds, the order rotated\n",
              found, version_probes.size(), first_wave.size() + version_probes.size(), delay_ms, rounds);
  korvane_bench::print_against_floor({"scan_agents", "one at a time", "floor"}, times, "%10.1f");
  std::printf("  scan_agents ran at most %zu processes at once; the floor runs %zu at once, then %zu at once\n",
              most_at_once, first_wave.size(), version_probes.size());
  std::printf("  results %s\n", same ? "identical to the one-at-a-time scan" : "DIFFER from the one-at-a-time scan");
  return found == version_probes.size() && found_serial == found && same ? 0 : 2;
}
