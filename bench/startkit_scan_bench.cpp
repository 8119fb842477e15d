// The Startkit scan with the machine's real Node.js, the Node.js detect
// script of this tree beside its earlier versions.
//
// Each contestant is the program's own scan (`startkit_scan`, the body of the
// scan command: the manifest read, the plan made, every item scanned through
// the script runner) of the built-in manifest for Claude Code, its resource
// folder holding one version of detect-node.sh; the agent tool's detection
// is a fake that answers at once, so the Node.js item is the scan's cost. The versions, every round in an order rotated from round
// to round:
//   this tree          resources/startkit/scripts/linux/detect-node.sh
//   lifeline           the script of commit ae440da (its probe under timeout
//                      in a group of its own, a lifeline FIFO and a watcher)
//   before lifeline    the script of commit 6356f32, the one before that
//                      change (its probe's output read through a pipe)
// The earlier versions are read from the source tree's git history; one that
// cannot be read is left out, saying so. It prints the machine's load, the
// minimum, median and maximum of each contestant's time per scan and of the
// per-round ratios to "before lifeline".
//
//   startkit_scan_bench [scans_per_round=20] [rounds=7]
#include "process/command.hpp"
#include "startkit/scan.hpp"
#include "support.hpp"
#include "testing/desktop/recording_sink.hpp"
#include "testing/desktop/startkit_fixture.hpp"
#include "testing/fixtures.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#ifndef KORVANE_SOURCE_DIR
#error "KORVANE_SOURCE_DIR names the source tree"
#endif

namespace {

namespace fs = std::filesystem;
namespace sk = korvane_desktop::startkit;
using korvane_bench::print_spread;
using korvane_bench::ratios;

const fs::path kSource = KORVANE_SOURCE_DIR;
const char* const kScript = "resources/startkit/scripts/linux/detect-node.sh";

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The script at `commit`, read from the source tree's history.
std::optional<std::string> script_at(const std::string& commit) {
  common::process::Command git("git");
  git.args({"-C", kSource.string(), "show", commit + ":" + kScript});
  const auto out = common::process::run(git);
  if (!out || !out->status.success() || out->stdout_text.empty()) return std::nullopt;
  return out->stdout_text;
}

struct Contestant {
  std::string label;
  std::unique_ptr<korvane_testing::StartkitDirs> dirs;
  std::string version;  // what its last scan found
};

}  // namespace

int main(int argc, char** argv) {
  const int scans = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;

  const auto node = common::process::find_program("node");
  if (!node) {
    std::printf("no node on PATH: nothing to measure\n");
    return 1;
  }
  auto services = std::make_shared<korvane_testing::FakeServices>();
  services->env = {{"PATH", node->parent_path().string() + ":/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};

  std::vector<std::pair<std::string, std::optional<std::string>>> scripts = {
      {"this tree", korvane_testing::read_file(kSource / kScript)},
      {"lifeline", script_at("ae440da7b6913ffe51a9a0bc4984901410c92d75")},
      {"before lifeline", script_at("6356f32")},
  };
  std::vector<Contestant> contestants;
  for (auto& [label, text] : scripts) {
    if (!text) {
      std::printf("left out: %s (not in this tree's git history)\n", label.c_str());
      continue;
    }
    auto dirs = std::make_unique<korvane_testing::StartkitDirs>();
    korvane_testing::write_file(dirs->root / "scripts/linux/detect-node.sh", *text);
    contestants.push_back({label, std::move(dirs), ""});
  }
  if (contestants.size() < 2 || contestants.back().label != "before lifeline") {
    std::printf("the script before the lifeline is not at hand: nothing to compare with\n");
    return 1;
  }

  const std::string manifest = korvane_testing::read_file(kSource / "resources/startkit/settings.toml");
  const auto choices = sk::parse_choices(R"({"agents":["claude"]})");
  if (!choices) return 1;
  std::vector<std::function<void()>> steps;
  for (auto& c : contestants) {
    steps.push_back([&c, &services, &manifest, &choices, scans] {
      for (int i = 0; i < scans; ++i) {
        korvane_testing::RecordingSink sink;
        auto scanned = common::runtime::block_on(sk::startkit_scan(
            sink, nlohmann::json::object(), *choices,
            c.dirs->context(manifest, services)));
        if (!scanned || scanned->reports.empty()) {
          std::printf("%s: the scan failed\n", c.label.c_str());
          std::exit(1);
        }
        const auto& report = scanned->reports.front();
        c.version = report.version.value_or("(" + report.message.value_or("no version") + ")");
      }
    });
  }

  std::printf("Startkit scan with %s, %d scans per round, %d rounds\n", node->string().c_str(), scans, rounds);
  std::printf("load before: %s\n", load_average().c_str());
  auto times = korvane_bench::timed_rounds(rounds, steps);
  std::printf("load after:  %s\n", load_average().c_str());
  for (auto& t : times) {
    for (double& v : t) v /= scans;
  }
  std::printf("  %-30s%10s%10s%10s\n", "ms per scan", "min", "median", "max");
  for (std::size_t i = 0; i < contestants.size(); ++i) print_spread(contestants[i].label.c_str(), times[i], "%10.2f");
  for (std::size_t i = 0; i + 1 < contestants.size(); ++i) {
    print_spread((contestants[i].label + " / before lifeline").c_str(), ratios(times[i], times.back()), "%10.2f");
  }
  for (const auto& c : contestants) std::printf("  %s found Node.js %s\n", c.label.c_str(), c.version.c_str());
  return 0;
}
