// Shared pieces of the Startkit installer tests: a small manifest, a
// temporary resource folder with scripts, and a temporary directory standing
// in for the system temporary directory.
#pragma once

#include "agent/install.hpp"
#include "agent_detection/candidate.hpp"
#include "process/command.hpp"
#include "runtime/runtime.hpp"
#include "startkit/context.hpp"
#include "startkit/manifest.hpp"
#include "startkit/paths.hpp"
#include "startkit/services.hpp"
#include "testing/agent_candidate.hpp"
#include "testing/desktop/recording_sink.hpp"
#include "testing/fixtures.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace korvane_testing {

// Runner settings and two sources; items are appended by the tests.
inline std::string test_manifest_head(unsigned timeout_secs = 30) {
  return R"([startkit]
id = "test.startkit"
name = "Test Startkit"
schema = 1
version = "0.0.1"

[runner]
default_timeout_secs = )" +
         std::to_string(timeout_secs) + R"(
log_redact_keys = ["token", "api_key", "secret", "password"]

[sources.global]
label = "Global"
node_index = "https://global.example/dist/index.json"
node_dist = "https://global.example/dist"
npm_registry = "https://registry.global.example"

[sources.cn]
label = "China mirror"
node_index = "https://cn.example/mirrors/node/index.json"
node_dist = "https://cn.example/mirrors/node"
npm_registry = "https://registry.cn.example"
)";
}

// A resource root (scripts under root/scripts) and a temporary folder
// standing in for the user's cache folder, which holds the work directory
// "korvane-startkit".
struct StartkitDirs {
  TempDir root{"korvane-startkit-root"};
  TempDir temp{"korvane-startkit-tmp"};

  korvane_desktop::startkit::StartkitPaths paths() const { return korvane_desktop::startkit::StartkitPaths::make(root.path(), work_dir()); }
  std::filesystem::path work_dir() const { return temp / "korvane-startkit"; }

  // The installer's context on Linux: this manifest text, these folders and
  // these services.
  korvane_desktop::startkit::StartkitContext context(std::string manifest_text,
                                    std::shared_ptr<korvane_desktop::startkit::StartkitServices> services) const {
    korvane_desktop::startkit::StartkitContext c;
    c.manifest_text = std::move(manifest_text);
    c.platform = common::Platform::Linux;
    c.paths = paths();
    c.services = std::move(services);
    // These runs see every line as it comes; the pacing has tests of its own.
    c.progress_interval = std::chrono::milliseconds(0);
    return c;
  }

  // Writes root/scripts/<name> ("#!/bin/sh" and the body); returns its
  // path relative to the root.
  std::string script(const std::string& name, std::string_view body) const {
    write_script(root / "scripts", name, body);
    return "scripts/" + name;
  }
};

// Runs a task to its end from a test's own thread.
template <class T>
T wait_for(common::runtime::Task<T> task) {
  return common::runtime::block_on(std::move(task));
}

// The environment scripts start from in tests: the system's tool folders.
inline common::process::EnvMap test_script_env() {
  return {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
}

// A folder with links to just the tools the detect scripts use (so that no
// real `node` of the machine is found on a PATH made of it).
inline std::filesystem::path script_tools_dir(const std::filesystem::path& parent) {
  namespace fs = std::filesystem;
  const fs::path dir = parent / "tools";
  fs::create_directories(dir);
  for (const char* tool :
       {"sh", "sed", "awk", "tr", "head", "env", "sort", "grep", "touch", "sleep", "cat", "timeout", "mktemp", "mkfifo",
        "rm"}) {
    for (const char* where : {"/usr/bin/", "/bin/"}) {
      const fs::path real = fs::path(where) / tool;
      std::error_code ec;
      if (fs::exists(real) && !fs::exists(fs::symlink_status(dir / tool, ec))) fs::create_symlink(real, dir / tool);
    }
  }
  return dir;
}

// Lines of a fake tool that leave `program` (a shell word naming a program
// of the test's own, given `seconds`) running in a session of its own,
// holding the tool's output, and write its pid to `pid_file` (a shell word).
// They end once it runs there (for up to 5 s): out of the tool's process
// group, which the end of the script that started the tool reaches.
inline std::string leave_in_a_session_of_its_own(const std::string& program, const std::string& seconds,
                                                 const std::string& pid_file) {
  return "/usr/bin/setsid " + program + " " + seconds + " &\n" +
         "echo $! > " + pid_file + "\n" +
         "h=" + program + "\n" +
         "n=0\n"
         "until [ \"$(/usr/bin/head -c ${#h} /proc/$!/cmdline)\" = \"$h\" ] || [ $n -ge 500 ]; do\n"
         "  n=$((n + 1))\n"
         "  sleep 0.01\n"
         "done\n";
}

// The start of a fake `node --version` that writes a line into every pipe
// its parents hold open, up to the detect script itself (a FIFO the script
// holds among them). What follows it is the test's own.
inline constexpr const char* kNodeWritesIntoEveryPipe =
    "p=$PPID\n"
    "for level in 1 2 3 4; do\n"
    "  for fd in /proc/$p/fd/*; do\n"
    "    if [ -p \"$fd\" ]; then echo 5<>\"$fd\" >&5; fi\n"
    "  done\n"
    "  case \"$(/usr/bin/tr '\\0' ' ' < /proc/$p/cmdline)\" in *detect-node.sh*) break ;; esac\n"
    "  p=$(/usr/bin/cut -d' ' -f4 /proc/$p/stat)\n"
    "done\n";

// Stands in for agent detection and npm. Detection answers from the maps;
// an npm install reports `npm_lines` ("stdout: <line>"; the line masked as
// the npm runner masks it), fails with `npm_error` when set, and
// otherwise "installs": the agent's tool shows up in detection from then on
// (`detected_after_install`), and an install into a directory leaves the
// package's files there. Putting a folder on the user's PATH is recorded
// (`path_folders`) and fails with `path_error` when set; no profile is
// written.
class FakeServices : public korvane_desktop::startkit::StartkitServices {
 public:
  common::process::EnvMap env;
  std::map<std::string, common::agent_detection::AgentCandidate> configured;
  std::map<std::string, common::agent_detection::AgentCandidate> detected;
  std::map<std::string, common::agent_detection::AgentCandidate> detected_after_install;
  std::map<std::string, std::chrono::milliseconds> detect_delay;
  std::vector<std::string> npm_lines;
  std::optional<common::Error> npm_error;
  bool throw_in_detection = false;
  // Agents whose detection throws (every agent's when throw_in_detection).
  std::set<std::string> detection_throws_for;
  // Waits for cancellation at 200 ms ticks instead of installing.
  bool npm_waits_for_cancel = false;
  // What putting a folder on the user's PATH fails with, when set.
  std::optional<common::Error> path_error;

  // The folders put on the user's PATH, in order.
  std::vector<std::string> path_folders() const {
    std::lock_guard lock(mutex_);
    return path_folders_;
  }

  std::vector<std::string> installs() const {
    std::lock_guard lock(mutex_);
    return installs_;
  }
  // The registry each install was asked to use ("": the settings decide).
  std::vector<std::string> registries() const {
    std::lock_guard lock(mutex_);
    return registries_;
  }
  std::vector<std::string> detections() const {
    std::lock_guard lock(mutex_);
    return detections_;
  }
  // Agents whose detection was cancelled during its delay.
  std::vector<std::string> cancelled_detections() const {
    std::lock_guard lock(mutex_);
    return cancelled_detections_;
  }

  const common::process::EnvMap& script_env() override { return env; }

  // The configured copy, else the detected one (detection is not run for a
  // configured agent).
  common::runtime::Task<std::optional<common::agent_detection::AgentCandidate>> startkit_candidate(
      std::string agent_id, common::config::ToolchainMode mode) override {
    {
      std::lock_guard lock(mutex_);
      if (auto it = configured.find(agent_id); it != configured.end()) co_return it->second;
    }
    std::chrono::milliseconds delay{0};
    {
      std::lock_guard lock(mutex_);
      detections_.push_back(agent_id + " " + std::string(mode.name()));
      if (throw_in_detection || detection_throws_for.count(agent_id) > 0) {
        throw std::runtime_error("detector exploded");
      }
      if (auto d = detect_delay.find(agent_id); d != detect_delay.end()) delay = d->second;
    }
    if (delay.count() > 0) {
      try {
        co_await common::runtime::sleep_for(delay);
      } catch (...) {
        std::lock_guard lock(mutex_);
        cancelled_detections_.push_back(agent_id);
        throw;
      }
    }
    std::lock_guard lock(mutex_);
    if (installed_) {
      if (auto it = detected_after_install.find(agent_id); it != detected_after_install.end()) co_return it->second;
    }
    auto it = detected.find(agent_id);
    co_return it == detected.end() ? std::nullopt : std::optional(it->second);
  }

  common::runtime::Task<common::Result<void>> npm_install_global(std::string spec, korvane_desktop::startkit::NpmProgress progress,
                                                                 common::runtime::CancelToken cancel,
                                                                 korvane_desktop::startkit::NpmOptions npm) override {
    record("global " + spec, npm.registry);
    co_return co_await fake_install("running npm install -g " + spec + "@latest", progress, cancel, npm.mask);
  }

  common::runtime::Task<common::Result<void>> put_on_user_path(std::filesystem::path dir) override {
    std::lock_guard lock(mutex_);
    path_folders_.push_back(dir.string());
    if (path_error) co_return *path_error;
    co_return common::ok();
  }

  common::runtime::Task<common::Result<void>> npm_install_in_dir(std::string spec, std::filesystem::path dir,
                                                                 korvane_desktop::startkit::NpmProgress progress,
                                                                 common::runtime::CancelToken cancel,
                                                                 korvane_desktop::startkit::NpmOptions npm) override {
    record("dir " + spec + " " + dir.string(), npm.registry);
    auto result = co_await fake_install("running npm install " + spec, progress, cancel, npm.mask);
    if (result) {
      // name@version -> node_modules/name/package.json and .bin/name
      const auto at = spec.rfind('@');
      const std::string name = at == std::string::npos || at == 0 ? spec : spec.substr(0, at);
      const std::string version = at == std::string::npos || at == 0 ? "" : spec.substr(at + 1);
      write_file(dir / "node_modules" / name / "package.json",
                                  "{\"version\":\"" + version + "\"}");
      write_script(dir / "node_modules/.bin", name, "exit 0");
    }
    co_return result;
  }

 private:
  void record(std::string what, std::string registry) {
    std::lock_guard lock(mutex_);
    installs_.push_back(std::move(what));
    registries_.push_back(std::move(registry));
  }

  common::runtime::Task<common::Result<void>> fake_install(std::string context, korvane_desktop::startkit::NpmProgress progress,
                                                           common::runtime::CancelToken cancel,
                                                           korvane_desktop::startkit::TextMask mask) {
    for (const auto& line : npm_lines) {
      const auto colon = line.find(": ");
      if (colon == std::string::npos || !mask) {
        progress(line);
      } else {
        progress(line.substr(0, colon + 2) + mask(std::string_view(line).substr(colon + 2)));
      }
    }
    if (npm_waits_for_cancel) {
      while (!cancel.requested()) co_await common::runtime::sleep_for(std::chrono::milliseconds(200));
      co_return common::Error(std::string(common::agent::install::kInstallCancelled)).context(context);
    }
    if (npm_error) co_return common::Error(*npm_error).context(context);
    std::lock_guard lock(mutex_);
    installed_ = true;
    co_return common::ok();
  }

  mutable std::mutex mutex_;
  std::vector<std::string> installs_;
  std::vector<std::string> registries_;
  std::vector<std::string> detections_;
  std::vector<std::string> cancelled_detections_;
  std::vector<std::string> path_folders_;
  bool installed_ = false;
};

}  // namespace korvane_testing
