// The environment of child processes.
//
// A program started from the desktop does not see the PATH the user's shell
// profile builds. enriched_env() is the program's own environment with the
// variables of the user's login shell laid over it (or, when no login shell
// answers usefully, with PATH repaired); it is computed once. npm runs get
// child_env(), which in the managed toolchain mode puts the managed npm bin
// directory first on PATH; command() makes a Command with exactly that
// environment. The shell profile and the PATH block written into it are the
// shell-profile editor's (process/shell_profile.hpp).
#pragma once

#include "config/config.hpp"
#include "process/command.hpp"
#include "support/result.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::process::env {

inline constexpr std::string_view kPublicNpmRegistry = "https://registry.npmjs.org";
inline constexpr std::string_view kMirrorNpmRegistry = "https://registry.npmmirror.com";

// How long one login shell may take to print its environment before it is
// killed and the next candidate is tried.
inline constexpr std::chrono::milliseconds kShellProbeLimit{8000};

// The enriched environment, computed on the first call (which blocks while
// the login shell runs); every caller gets the same map.
const EnvMap& enriched_env();
// For tests that change the environment the login shell sees (HOME, SHELL,
// PATH): the next enriched_env() computes it again. Maps handed out before
// stay valid.
void reset_enriched_env();

// The parts of the computation, for callers that need them on their own.
struct EnrichOptions {
  // Login shells to try, in order.
  std::vector<std::string> shells;
  std::chrono::milliseconds probe_limit = kShellProbeLimit;
  // Folders appended to PATH by the repair when they exist.
  std::vector<std::filesystem::path> extra_path_dirs{"/opt/homebrew/bin", "/usr/local/bin"};
  // HOME as the repair reads it (its nvm folder); nullopt when unset or
  // not an absolute path.
  std::optional<std::string> home;
};
// The candidates of the program's own environment: SHELL when set (even
// empty), then /bin/zsh, then /bin/bash.
EnrichOptions default_enrich_options();
EnvMap compute_enriched_env(const EnvMap& own, const EnrichOptions& options);

// Reads `env -0` output: NUL-separated name=value pieces, split at the first
// "="; pieces without one, and _, PWD, SHLVL, OLDPWD, ZSH_EVAL_CONTEXT are
// dropped. Invalid UTF-8 is replaced.
EnvMap parse_env_dump(std::string_view bytes);
// A probe is used when it has PATH and at least six variables.
bool probe_accepted(const EnvMap& probe);
// PATH without a useful login shell: the extra folders appended, the nvm
// default version's bin folders put first.
std::string repaired_path(const EnvMap& own, const EnrichOptions& options);

// A copy of the enriched environment for an npm run.
EnvMap child_env();
// The rule of child_env() on given inputs: in Managed mode, with `bin_dir`
// existing, PATH loses its blank entries and gets `bin_dir` first (unless it
// is an entry already).
EnvMap child_env_for(EnvMap base, config::ToolchainMode mode, const std::filesystem::path& bin_dir);

// A command for `program` whose environment is exactly child_env().
Command command(std::string program);

void set_path_value(EnvMap& env, std::string value);

// The registry of the program's own npm installs: STARTKIT_NPM_REGISTRY, then
// KORVANE_NPM_REGISTRY (each trimmed, when not blank); then `chosen` (trimmed,
// when not blank: the registry of the download source the user chose for an
// install run); else the public registry when settings.json says
// "startkit": {"source": "global"}, else the mirror. Read afresh on every
// call.
std::string npm_registry_url(std::string_view chosen = {});
// {"--registry", npm_registry_url(chosen)}.
std::vector<std::string> npm_registry_args(std::string_view chosen = {});

// home/.korvane/plugins, the managed npm prefix.
std::filesystem::path acp_agents_dir();
// home/.korvane/plugins/node_modules/.bin.
std::filesystem::path managed_npm_bin_dir();

// The canonical path of dir/node_modules/.bin/name.
Result<std::filesystem::path> resolve_npm_bin_in_dir(const std::filesystem::path& dir, std::string_view name);

}  // namespace common::process::env
