/*
 * Provides the real StartkitServices. SystemServices forwards each request to agent detection, the
 * npm installer or the enriched environment. put_on_login_path writes the PATH entry on a
 * blocking-job thread rather than the caller's. system_services hands out one shared instance with
 * no machine scan, while system_scan_services makes a new instance per call around a given
 * MachineScan.
 */
#include "startkit/services.hpp"

#include "agent/install.hpp"
#include "agent_detection/candidate.hpp"
#include "agent_detection/configured_or_scanned.hpp"
#include "process/env.hpp"
#include "process/shell_profile.hpp"
#include "runtime/spawn_blocking.hpp"

#include <utility>


namespace korvane_desktop::startkit {

namespace runtime = common::runtime;
namespace install = common::agent::install;
namespace detection = common::agent_detection;

namespace {

class SystemServices final : public StartkitServices {
 public:
  // The default machine is null, and it is passed on to configured_or_scanned_candidate unchanged.
  explicit SystemServices(std::shared_ptr<detection::MachineScan> machine = nullptr) : machine_(std::move(machine)) {}

  const common::process::EnvMap& script_env() override { return common::process::env::enriched_env(); }

  runtime::Task<std::optional<detection::AgentCandidate>> startkit_candidate(
      std::string agent_id, common::config::ToolchainMode toolchain_mode) override {
    // The picker captures copies of the id and mode and is applied to whatever detection found.
    auto pick = [agent_id, toolchain_mode](const detection::AgentDetection& found) {
      return detection::preferred_startkit_candidate(agent_id, found, toolchain_mode);
    };
    co_return co_await detection::configured_or_scanned_candidate(agent_id, machine_, std::move(pick));
  }

  runtime::Task<common::Result<void>> npm_install_global(std::string spec, NpmProgress progress,
                                                         runtime::CancelToken cancel, NpmOptions npm) override {
    // Only mask and registry are taken out of NpmOptions. An installer error returns through
    // KORVANE_CO_TRY_VOID; success becomes ok().
    KORVANE_CO_TRY_VOID(co_await install::auto_install_npm_global_package_with_progress_and_cancel(
        std::move(spec), std::move(progress), std::move(cancel), std::move(npm.mask), std::move(npm.registry)));
    co_return common::ok();
  }

  runtime::Task<common::Result<void>> put_on_user_path(std::filesystem::path dir) override {
    co_return co_await put_on_login_path(std::move(dir));
  }

  runtime::Task<common::Result<void>> npm_install_in_dir(std::string spec, std::filesystem::path dir,
                                                         NpmProgress progress, runtime::CancelToken cancel,
                                                         NpmOptions npm) override {
    // Same shape as the global install, with the target directory passed before the progress
    // function.
    KORVANE_CO_TRY_VOID(co_await install::auto_install_npm_package_in_dir_with_progress_and_cancel(
        std::move(spec), std::move(dir), std::move(progress), std::move(cancel), std::move(npm.mask),
        std::move(npm.registry)));
    co_return common::ok();
  }

 private:
  std::shared_ptr<detection::MachineScan> machine_;
};

}  // namespace

runtime::Task<common::Result<void>> put_on_login_path(std::filesystem::path dir) {
  // The profile's syntax checks run shells: on a thread of their own.
  auto add = [dir = std::move(dir)] { return common::process::env::ensure_user_path_dir(dir); };
  co_return co_await runtime::spawn_blocking(std::move(add));
}

std::shared_ptr<StartkitServices> system_services() {
  // Initialised once, on the first call; every later call returns the same pointer, whose
  // detections each scan the whole machine.
  static const std::shared_ptr<StartkitServices> services = std::make_shared<SystemServices>();
  return services;
}

std::shared_ptr<StartkitServices> system_scan_services(std::shared_ptr<detection::MachineScan> machine) {
  // A fresh instance on every call, each sharing the given scan.
  return std::make_shared<SystemServices>(std::move(machine));
}

}  // namespace korvane_desktop::startkit
