// A machine with the real node and npm and no network, for the tests of
// stopping an npm install: HOME, npm's global prefix and its cache in a
// temporary folder, and a local registry that serves one package, the
// Claude Code agent's (@anthropic-ai/claude-code), in two versions of
// thousands of small files each, so that npm spends seconds moving the
// installed copy aside and extracting the new one. Told to, the registry
// serves version 2.0.0's tarball slowly, as a slow link does: npm is still
// fetching it minutes later.
#pragma once

#include "agent/install.hpp"
#include "process/command.hpp"
#include "process/env.hpp"
#include "process/registry.hpp"
#include "startkit/install_run.hpp"
#include "startkit/services.hpp"
#include "testing/agent_candidate.hpp"
#include "testing/desktop/recording_sink.hpp"
#include "testing/desktop/run_state_probe.hpp"
#include "testing/desktop/startkit_fixture.hpp"
#include "testing/fixtures.hpp"
#include "testing/local_http_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace korvane_testing::real_npm {

namespace fs = std::filesystem;
namespace sk = korvane_desktop::startkit;

inline constexpr std::string_view kPackage = "@anthropic-ai/claude-code";
// Files in each version of the package: enough that npm takes seconds to
// put them in place, also on an idle machine.
inline constexpr int kFiles = 4000;

// The manifest of the runs: Node.js (found by a script that says so) and the
// Claude Code agent's tool, which npm installs globally.
inline std::string manifest() {
  return test_manifest_head() + R"(
[[items]]
id = "essentials.node"
label = "Node.js"
group = "computer"
category = "essentials"
include_if = ["agent:claude"]
severity = "blocker"
[items.detect]
linux = "scripts/detect-node.sh"

[[items]]
id = "agents.claude.cli"
label = "Claude Code"
group = "agents"
category = "agents"
include_if = ["agent:claude"]
depends_on = ["essentials.node"]
severity = "blocker"
)";
}

// The environment variables of the machine, set for the test's whole
// process before the child environment is first computed.
class NpmMachine {
 public:
  NpmMachine() {
    auto node = common::process::find_program("node");
    auto npm = common::process::find_program("npm");
    if (!node || !npm) return;
    node_dir_ = node->parent_path();
    fs::create_directories(home());
    fs::create_directories(prefix());
    write_script(dir_.path(), "login-shell", "[ \"$1\" = -ilc ] && exec env -0\nexit 1\n");
    set("HOME", home().string());
    set("SHELL", (dir_ / "login-shell").string());
    set("PATH", node_dir_.string() + ":" + npm->parent_path().string() + ":/usr/bin:/bin");
    set("npm_config_prefix", prefix().string());
    set("npm_config_cache", (dir_ / "cache").string());
    set("npm_config_update_notifier", "false");
    set("npm_config_fund", "false");
    set("npm_config_audit", "false");
    set("npm_config_loglevel", "notice");
    set("STARTKIT_NPM_REGISTRY", registry_.base() + "/");
    for (const char* version : {"1.0.0", "2.0.0"}) pack(version);
    common::process::env::reset_enriched_env();
    available_ = true;
  }
  ~NpmMachine() { common::process::env::reset_enriched_env(); }
  NpmMachine(const NpmMachine&) = delete;
  NpmMachine& operator=(const NpmMachine&) = delete;

  // False (and the test skipped) where the machine has no node and npm.
  bool available() const { return available_; }
  const fs::path& node_dir() const { return node_dir_; }

  fs::path home() const { return dir_ / "home"; }
  fs::path prefix() const { return dir_ / "prefix"; }
  fs::path path() const { return dir_.path(); }
  // The folder holding the package's folder, and the package's folder.
  fs::path scope_dir() const { return prefix() / "lib/node_modules/@anthropic-ai"; }
  fs::path package_dir() const { return scope_dir() / "claude-code"; }

  // How many requests the registry has had (npm asks it first).
  std::size_t requests() const { return registry_.requests().size(); }
  // Whether npm has asked for the tarball of `version`.
  bool tarball_asked(const std::string& version) const {
    const std::string target = "/tarballs/claude-code-" + version + ".tgz";
    for (const auto& r : registry_.requests()) {
      if (r.target == target) return true;
    }
    return false;
  }
  // From now on version 2.0.0's tarball comes slowly (or at once again).
  void serve_slowly(bool slow) { slow_ = slow; }
  // The command npm links for the package.
  fs::path command() const { return prefix() / "bin/claude"; }
  // What the package's command prints; "" when it cannot run. Through
  // /bin/sh, as install_by_hand, also after the exit clean-up.
  std::string command_says() const {
    const fs::path out = dir_ / "command.out";
    const std::string run = "'" + command().string() + "' > '" + out.string() + "' 2>/dev/null";
    if (std::system(run.c_str()) != 0) return "";
    return read_file(out);
  }

  // npm's staging folders beside the package's folder.
  std::vector<std::string> staging_folders() const {
    std::vector<std::string> out;
    for (const auto& name : entries_of(scope_dir())) {
      if (name.rfind(".claude-code-", 0) == 0) out.push_back(name);
    }
    return out;
  }

  // The version whose files the package's folder holds, all of them and
  // nothing else; nothing when it is missing, mixed or partial.
  std::optional<std::string> whole_version() const {
    std::error_code ec;
    if (!fs::is_directory(package_dir(), ec) || !fs::is_regular_file(package_dir() / "package.json", ec)) {
      return std::nullopt;
    }
    const auto json = nlohmann::json::parse(read_file(package_dir() / "package.json"), nullptr, false);
    if (!json.is_object() || !json.contains("version") || !json.at("version").is_string()) return std::nullopt;
    for (const char* version : {"1.0.0", "2.0.0"}) {
      if (json.at("version") != version) continue;
      const auto files = entries_of(package_dir() / "files");
      if (files.size() != static_cast<std::size_t>(kFiles)) return std::nullopt;
      for (const auto& f : files) {
        if (f.rfind(std::string("v") + version + "-", 0) != 0) return std::nullopt;
      }
      return version;
    }
    return std::nullopt;
  }

  // How many of a version's files the package's folder holds so far.
  int files_of(const std::string& version) const {
    int n = 0;
    for (const auto& f : entries_of(package_dir() / "files")) n += f.rfind("v" + version + "-", 0) == 0;
    return n;
  }

  // `npm install -g` of the package at `version` by hand, through /bin/sh
  // (also once the program's exit clean-up has closed its process
  // registry); its exit status, its output in `log`.
  int install_by_hand(const std::string& version, std::string* log = nullptr) const {
    const fs::path out = dir_ / "by-hand.log";
    const std::string command = "npm install -g '" + std::string(kPackage) + "@" + version + "' --registry '" +
                                registry_.base() + "/' > '" + out.string() + "' 2>&1";
    const int status = std::system(command.c_str());
    if (log != nullptr) *log = read_file(out);
    return status;
  }

  // `npm install -g` of the package at `version` started from the test,
  // as its own child.
  common::Result<common::process::Child> start_by_hand(const std::string& version) const {
    common::process::Command cmd("npm");
    cmd.args({"install", "-g", std::string(kPackage) + "@" + version, "--registry", registry_.base() + "/"});
    cmd.env(common::process::current_env()).stdout_to(common::process::Stdio::Null);
    cmd.stderr_to(common::process::Stdio::Null);
    return common::process::spawn(cmd);
  }

  // npm's staging folder of the package's folder, by npm's own rule.
  std::string staging_name() const {
    common::process::Command cmd("node");
    cmd.args({"-e",
              "const p = process.argv[1]; const h = require('crypto').createHash('sha1').update(p)"
              ".digest('base64').replace(/[^a-zA-Z0-9]+/g, '').slice(0, 8);"
              "console.log('.' + require('path').basename(p) + '-' + h)",
              package_dir().string()});
    cmd.env(common::process::current_env());
    auto out = common::process::run(cmd, {.time_limit = std::chrono::seconds(120)});
    if (!out || !out->status.success()) return "";
    std::string name = out->stdout_text;
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
  }

 private:
  void set(const char* name, std::string value) { env_.push_back(std::make_unique<ScopedEnv>(name, std::move(value))); }

  // The version's tarball as npm packs one: everything under "package/".
  void pack(const std::string& version) {
    const fs::path root = dir_ / ("pack-" + version);
    const fs::path p = root / "package";
    write_file(p / "package.json", std::string("{\"name\":\"") + std::string(kPackage) + "\",\"version\":\"" + version +
                                       "\",\"bin\":{\"claude\":\"cli.js\"}}");
    write_file(p / "cli.js", "#!/usr/bin/env node\nconsole.log('" + version + " (Claude Code)')\n", 0755);
    for (int i = 0; i < kFiles; ++i) write_file(p / "files" / ("v" + version + "-" + std::to_string(i) + ".txt"), "x\n");
    const fs::path tarball = dir_ / ("claude-code-" + version + ".tgz");
    common::process::Command tar("tar");
    tar.args({"-czf", tarball.string(), "-C", root.string(), "package"});
    auto out = common::process::run(tar, {.time_limit = std::chrono::seconds(120)});
    ASSERT_TRUE(out && out->status.success()) << (out ? out->stderr_text : out.error().message());
    std::lock_guard lock(mutex_);
    tarballs_[version] = read_file(tarball);
    fs::remove_all(root);
  }

  HttpResponse answer(const HttpRequest& request) {
    std::lock_guard lock(mutex_);
    const std::string tarball_path = "/tarballs/claude-code-";
    if (request.target.rfind(tarball_path, 0) == 0) {
      std::string version = request.target.substr(tarball_path.size());
      if (version.size() > 4) version.resize(version.size() - 4);  // ".tgz"
      auto it = tarballs_.find(version);
      if (it == tarballs_.end()) return {404, {}, "", false};
      HttpResponse tarball{200, {{"Content-Type", "application/octet-stream"}}, it->second, false};
      if (slow_ && version == "2.0.0") {
        // A first part at once, so that npm begins; the rest over minutes.
        tarball.chunk = 256;
        tarball.pause = std::chrono::milliseconds(500);
      }
      return tarball;
    }
    if (request.target != "/@anthropic-ai%2fclaude-code" && request.target != "/@anthropic-ai%2Fclaude-code") {
      return {404, {}, "", false};
    }
    std::string versions;
    for (const auto& [version, bytes] : tarballs_) {
      if (!versions.empty()) versions += ",";
      versions += "\"" + version + "\":{\"name\":\"" + std::string(kPackage) + "\",\"version\":\"" + version +
                  "\",\"bin\":{\"claude\":\"cli.js\"},\"dist\":{\"tarball\":\"" + registry_.base() + tarball_path +
                  version + ".tgz\"}}";
    }
    return HttpResponse::json("{\"name\":\"" + std::string(kPackage) +
                              "\",\"dist-tags\":{\"latest\":\"2.0.0\"},\"versions\":{" + versions + "}}");
  }

  TempDir dir_{"korvane-real-npm"};
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  fs::path node_dir_;
  bool available_ = false;
  std::atomic<bool> slow_{false};
  mutable std::mutex mutex_;
  std::map<std::string, std::string> tarballs_;
  LocalHttpServer registry_{[this](const HttpRequest& r) { return answer(r); }};
};

// The installer's services on that machine: the real npm runner; the agent's
// tool counts as found once version 2.0.0 is whole in the global prefix.
class RealNpmServices : public sk::StartkitServices {
 public:
  // `grace`: how long npm is given to end once stopped.
  RealNpmServices(const NpmMachine& machine, std::chrono::milliseconds grace) : machine_(machine), grace_(grace) {
    env_ = {{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
  }

  const common::process::EnvMap& script_env() override { return env_; }

  common::runtime::Task<std::optional<common::agent_detection::AgentCandidate>> startkit_candidate(
      std::string, common::config::ToolchainMode) override {
    if (machine_.whole_version() != "2.0.0") co_return std::nullopt;
    co_return agent_candidate((machine_.prefix() / "bin/claude").string(), "2.0.0", "npm_global", "npm");
  }

  common::runtime::Task<common::Result<void>> npm_install_global(std::string spec, sk::NpmProgress progress,
                                                                 common::runtime::CancelToken cancel,
                                                                 sk::NpmOptions npm) override {
    KORVANE_CO_TRY_VOID(co_await common::agent::install::auto_install_npm_global_package_with_progress_and_cancel(
        std::move(spec), std::move(progress), std::move(cancel), std::move(npm.mask), std::move(npm.registry), grace_));
    co_return common::ok();
  }

  common::runtime::Task<common::Result<void>> put_on_user_path(fs::path dir) override {
    co_return co_await sk::put_on_login_path(std::move(dir));
  }

  common::runtime::Task<common::Result<void>> npm_install_in_dir(std::string spec, fs::path dir,
                                                                 sk::NpmProgress progress,
                                                                 common::runtime::CancelToken cancel,
                                                                 sk::NpmOptions npm) override {
    KORVANE_CO_TRY_VOID(co_await common::agent::install::auto_install_npm_package_in_dir_with_progress_and_cancel(
        std::move(spec), std::move(dir), std::move(progress), std::move(cancel), std::move(npm.mask),
        std::move(npm.registry), grace_));
    co_return common::ok();
  }

 private:
  const NpmMachine& machine_;
  std::chrono::milliseconds grace_;
  common::process::EnvMap env_;
};

// Records the events, and at the completion whether any of the npm
// processes it was told of still existed.
class WatchingSink : public RecordingSink {
 public:
  void watch(std::vector<int> pids) {
    std::lock_guard lock(mutex_);
    watched_ = std::move(pids);
  }
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    if (event == "startkit-complete") {
      std::lock_guard lock(mutex_);
      npm_left_at_completion_ = false;
      for (int pid : watched_) npm_left_at_completion_ = *npm_left_at_completion_ || process_exists(pid);
    }
    RecordingSink::emit(event, payload);
  }
  std::optional<bool> npm_left_at_completion() const {
    std::lock_guard lock(mutex_);
    return npm_left_at_completion_;
  }
  // The status of the run's completion, empty before it.
  std::string completion() const {
    for (const auto& e : events()) {
      if (e.name == "startkit-complete") return nlohmann::json::parse(e.json).at("status").get<std::string>();
    }
    return "";
  }
  // The item's progress events as "status: message".
  std::vector<std::string> item(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      const auto j = nlohmann::json::parse(e.json);
      if (e.name != "startkit-progress" || j.at("id") != id) continue;
      out.push_back(j.at("status").get<std::string>() + ": " +
                    (j.at("message").is_string() ? j.at("message").get<std::string>() : std::string("null")));
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<int> watched_;
  std::optional<bool> npm_left_at_completion_;
};

// One install run of the Claude Code agent's tool on the machine.
struct InstallRun {
  StartkitDirs dirs;
  std::shared_ptr<WatchingSink> sink = std::make_shared<WatchingSink>();
  sk::StartkitRunState state;

  explicit InstallRun(const NpmMachine& machine,
                      std::chrono::milliseconds grace = common::agent::install::kNpmStopGrace)
      : services_(std::make_shared<RealNpmServices>(machine, grace)) {
    dirs.script("detect-node.sh", "echo '{\"status\":\"ok\",\"message\":\"Node.js\"}'");
  }

  void start() {
    auto choices = sk::parse_choices(R"({"agents":["claude"]})");
    ASSERT_TRUE(choices);
    ASSERT_TRUE(sk::start_startkit_install(state, sink, nlohmann::json::object(), *choices,
                                           dirs.context(manifest(), services_)));
  }

  // Until the run is over (its completion sent); false when it is not within
  // `limit`.
  bool wait(std::chrono::seconds limit = std::chrono::seconds(300)) const {
    return eventually([&] { return start_would_be_accepted(state); }, limit);
  }

 private:
  std::shared_ptr<RealNpmServices> services_;
};

// The npm processes the program runs now (the exit clean-up's registry
// names them by their program, node).
inline std::vector<int> npm_processes() {
  std::vector<int> out;
  for (const auto& entry : common::process::registry::ChildRegistry::global()->list()) {
    if (entry.label == "node" && entry.pid) out.push_back(*entry.pid);
  }
  return out;
}

}  // namespace korvane_testing::real_npm
