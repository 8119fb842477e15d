// Prints how long the built-in documents take to read and the lookups and
// plans built on them: each is done anew on every use, so these are the
// costs a command pays.
#include <chrono>
#include <cstdio>
#include <string>

#include "agent_detection/source_catalog.hpp"
#include "resources/agents.hpp"
#include "startkit/plan.hpp"
#include "support/record.hpp"
#include "support/unicode.hpp"

namespace {

template <class F>
void measure(const char* name, int rounds, F&& f) {
  f();  // warm up
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) f();
  const auto elapsed = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start);
  std::printf("%-44s %10.2f us/op  (%d rounds)\n", name, elapsed.count() / rounds, rounds);
}

volatile std::size_t sink = 0;

}  // namespace

int main() {
  namespace sk = korvane_desktop::startkit;
  measure("agent catalog: alias lookup", 200000, [] {
    sink = sink + (common::resources::agent_by_alias("  Claude-App ") != nullptr);
  });
  measure("agent source catalog: parse", 2000, [] { sink = sink + common::agent_detection::source_catalog()->agents.size(); });
  measure("source_package (parses the catalog)", 2000, [] {
    sink = sink + common::agent_detection::source_package("codex", "npm_global")->size();
  });
  measure("startkit manifest: parse", 2000, [] { sink = sink + sk::load_manifest()->items.size(); });
  measure("startkit_manifest: summary as JSON text", 2000, [] {
    sink = sink + common::record::dump(sk::to_json(*sk::startkit_manifest())).size();
  });
  sk::StartkitChoices choices;
  choices.agents = {"codex", "claude"};
  measure("startkit_plan: both agents, as JSON text", 2000, [&] {
    sink = sink + common::record::dump(sk::to_json(*sk::startkit_plan(choices))).size();
  });
  std::string big = "{\"agents\":[";
  for (int i = 0; i < 10000; ++i) big += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  big += "]}";
  measure("choices: 10000 agent ids from JSON text", 50, [&] { sink = sink + sk::parse_choices(big)->agents.size(); });
  std::string text(1 << 20, 'A');
  measure("unicode: to_lower of 1 MiB", 20, [&] { sink = sink + common::unicode::to_lower(text).size(); });
  return 0;
}
