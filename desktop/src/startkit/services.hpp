// What the Startkit installer asks of the rest of the system: the
// environment its scripts start from, the copy of an agent's tool that agent
// detection picks, and npm installs. The installer reaches them only through
// this interface, so tests can stand in for any of them.
#pragma once

#include "agent_detection/candidate.hpp"
#include "agent_detection/machine_scan.hpp"
#include "config/config.hpp"
#include "process/command.hpp"
#include "runtime/cancel_token.hpp"
#include "runtime/task.hpp"
#include "support/result.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvane_desktop::startkit {

// Receives each text an npm run reports ("stdout: <line>", ...).
using NpmProgress = std::function<void(std::string_view)>;
// Masks secrets in a text that npm wrote (see redact).
using TextMask = std::function<std::string(std::string_view)>;

// How the installer runs npm: npm's texts are masked by `mask` before they
// reach the progress function or an error (the installer's own texts are
// not); `registry` is the registry of the download source the user chose,
// which npm uses unless the environment names one ("": the settings decide;
// see common::process::env::npm_registry_url).
struct NpmOptions {
  TextMask mask;
  std::string registry;
};

class StartkitServices {
 public:
  virtual ~StartkitServices() = default;

  // The environment every Startkit script starts from (the enriched
  // environment of the user's login shell). May block on its first use.
  virtual const common::process::EnvMap& script_env() = 0;

  // The copy of the agent's tool the Startkit uses: the one the user
  // configured, with its version; else agent detection's pick for the
  // toolchain mode. Nothing when neither gives one (a failed detection finds
  // nothing).
  virtual common::runtime::Task<std::optional<common::agent_detection::AgentCandidate>> startkit_candidate(
      std::string agent_id, common::config::ToolchainMode toolchain_mode) = 0;

  // A global npm install of `spec` (with "@latest" added when it names no
  // version) that then puts npm's global bin folder on the user's PATH.
  virtual common::runtime::Task<common::Result<void>> npm_install_global(std::string spec, NpmProgress progress,
                                                                         common::runtime::CancelToken cancel,
                                                                         NpmOptions npm) = 0;
  // Puts `dir` on the PATH of the user's later login shells: the PATH block
  // in the shell profile (common::process::env::ensure_user_path_dir), for
  // the login shell behind script_env(). Not stopped by a cancel.
  virtual common::runtime::Task<common::Result<void>> put_on_user_path(std::filesystem::path dir) = 0;
  // An npm install of `spec`, unchanged, into `dir` (created, with its
  // package.json, when missing).
  virtual common::runtime::Task<common::Result<void>> npm_install_in_dir(std::string spec, std::filesystem::path dir,
                                                                         NpmProgress progress,
                                                                         common::runtime::CancelToken cancel,
                                                                         NpmOptions npm) = 0;
};

// The real put_on_user_path: the PATH block for the login shell behind the
// enriched environment, written on a thread of its own.
common::runtime::Task<common::Result<void>> put_on_login_path(std::filesystem::path dir);

// The real ones: agent detection, the npm runner and the enriched
// environment of the agent core library. Each detection is a whole-machine
// scan of its own.
std::shared_ptr<StartkitServices> system_services();
// The same for the item scans of one request: their detections run within
// `machine`, so the machine-wide package-manager queries run once for all of
// them. Not for an install run, which changes the machine between checks.
std::shared_ptr<StartkitServices> system_scan_services(std::shared_ptr<common::agent_detection::MachineScan> machine);

}  // namespace korvane_desktop::startkit
