// Prints how long the built-in documents take to read and the lookups and
// plans built on them: each is done anew on every use, so these are the
// costs a command pays.
#include <chrono>
#include <cstdio>
#include <string>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include <sys/wait.h>
#include <unistd.h>

#include "agent_detection/source_catalog.hpp"
#include "onboarding/npm_registry.hpp"
#include "resources/agents.hpp"
#include "runtime/task.hpp"
#include "startkit/plan.hpp"
#include "support/record.hpp"
#include "support/unicode.hpp"
#include "testing/local_http_server.hpp"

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

// The process's resident memory now (VmRSS) or its peak (VmHWM), in MiB.
double status_mib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::strtod(line.c_str() + field.size(), nullptr) / 1024.0;
  }
  return 0;
}

// One run of `f` in a child process of its own, so that no other item's
// memory is counted: its time and how far its peak resident memory rose
// above what the child held when `f` began (the peak is reset there through
// /proc/self/clear_refs). The runtime must not have started before: its
// threads do not survive the fork.
template <class F>
void measure_once(const char* name, F&& f) {
  struct Figures {
    double ms = 0;
    double rise_mib = 0;
  } figures;
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::ofstream("/proc/self/clear_refs") << "5";
    const double before = status_mib("VmRSS:");
    const auto start = std::chrono::steady_clock::now();
    f();
    figures.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    figures.rise_mib = status_mib("VmHWM:") - before;
    const bool sent = ::write(pipe_fds[1], &figures, sizeof figures) == sizeof figures;
    std::_Exit(sent ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  const bool got = child > 0 && ::read(pipe_fds[0], &figures, sizeof figures) == sizeof figures;
  ::close(pipe_fds[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  if (got)
    std::printf("%-44s %10.2f ms     peak memory +%.1f MiB\n", name, figures.ms, figures.rise_mib);
  else
    std::printf("%-44s failed\n", name);
}

// The whole registry lookup against a local server that answers 60 MB of
// "[". The server runs in a child process of its own.
void registry_lookup() {
  int ready[2];
  if (::pipe(ready) != 0) return;
  const pid_t child = ::fork();
  if (child < 0) return;
  if (child == 0) {
    ::close(ready[0]);
    const std::string body(60'000'000, '[');
    korvane_testing::LocalHttpServer server(
        [&](const korvane_testing::HttpRequest&) { return korvane_testing::HttpResponse::json(body); });
    const std::uint16_t port = server.port();
    if (::write(ready[1], &port, sizeof port) != sizeof port) std::_Exit(1);
    for (;;) ::pause();  // until the parent ends it
  }
  ::close(ready[1]);
  std::uint16_t port = 0;
  if (::read(ready[0], &port, sizeof port) == sizeof port) {
    ::setenv("no_proxy", "127.0.0.1", 1);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const korvane_desktop::onboarding::NpmRegistries registries{base, base, std::chrono::seconds(30)};
    measure_once("registry lookup: 60 MB of '[' (whole request)", [&] {
      auto got = common::runtime::block_on(korvane_desktop::onboarding::npm_latest_version("pkg", "global", registries));
      sink = sink + got.has_value();
    });
  }
  ::close(ready[0]);
  if (child > 1) ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
}

}  // namespace

int main() {
  registry_lookup();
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
  {
    // Registry replies, held in memory as received (the body limit is 64 MiB).
    const std::string deep(60'000'000, '[');
    measure_once("registry reply: 60 MB of '[' (refused)", [&] {
      sink = sink + korvane_desktop::onboarding::latest_from_npm_document(deep).has_value();
    });
    std::string wide = R"({"dist-tags":{"latest":"1.0.0"},"x":[)";
    while (wide.size() < 60'000'000) wide += "0,";
    wide += "0]}";
    measure_once("registry reply: 60 MB wide array", [&] {
      sink = sink + korvane_desktop::onboarding::latest_from_npm_document(wide)->value_or("").size();
    });
  }
  {
    std::string settings = R"({"settings":{)";
    for (int i = 0; i < 80000; ++i) settings += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    settings += "}}";
    const auto parsed = common::record::parse_json(settings);
    measure_once("80000-key object to ordered JSON", [&] {
      sink = sink + common::record::to_ordered_json(*parsed->find("settings")).size();
    });
  }
  std::string text(1 << 20, 'A');
  measure("unicode: to_lower of 1 MiB", 20, [&] { sink = sink + common::unicode::to_lower(text).size(); });
  return 0;
}
