// The newest-version check of the agents' command-line tools.
//
// For each agent id it finds the installed copy that counts for the chosen
// toolchain, reads its version, asks the copy's install source for the newest
// published version (an npm registry, or Homebrew) and reports the outcome as
// a StartkitItemReport whose message is one of the English outcome
// texts below. The status is "ok" in every outcome.
#pragma once

#include "agent_detection/source_catalog.hpp"
#include "onboarding/copy_finders.hpp"
#include "onboarding/npm_registry.hpp"
#include "process/command.hpp"
#include "runtime/task.hpp"
#include "startkit/plan.hpp"
#include "startkit/report.hpp"
#include "support/platform.hpp"
#include "support/result.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane_desktop::onboarding {

inline constexpr std::string_view kUpToDate = "Already up to date";
inline constexpr std::string_view kCheckTimedOut = "Update check timed out";
inline constexpr std::string_view kCannotCheck = "Unable to check updates";
// Followed by the newest version: "Manual update required 1.2.4".
inline constexpr std::string_view kManualUpdatePrefix = "Manual update required ";

// The argument `request` of `check_agent_updates`: {agentIds, choices}, both
// required, or the array [agentIds, choices].
struct AgentUpdateCheckRequest {
  std::vector<std::string> agent_ids;
  startkit::StartkitChoices choices;
};
common::Result<void> read_value(const common::record::Value& v, AgentUpdateCheckRequest& out);
common::Result<AgentUpdateCheckRequest> parse_update_check_request(std::string_view json_text);

// Everything the check reads besides the request; the defaults are the
// program's own, tests replace them.
struct UpdateCheckOptions {
  NpmRegistries registries;
  // Bounds one agent's lookup, counted from the moment the lookup starts.
  std::chrono::milliseconds lookup_limit{std::chrono::seconds(30)};
  // Bounds a `brew` run of its own (it is killed when this passes).
  std::chrono::milliseconds brew_limit{std::chrono::seconds(30)};
  common::Platform platform = common::build_platform();
  // The agent source catalog; the built-in one when unset.
  std::optional<common::agent_detection::AgentSourceCatalog> source_catalog;
  // The environment `brew` runs in; the program's own when unset.
  std::optional<common::process::EnvMap> brew_env;
  // Where the copy to check is found; when unset, agent detection within one
  // whole-machine scan per check_agent_updates request.
  CopyForModeFinder find_copy;
};

// The newest version of a Homebrew formula or cask named by the last word of
// the source's "upgrade" command, from `brew info --json=v2`.
common::runtime::Task<common::Result<std::optional<std::string>>> homebrew_latest_version(
    std::string agent_id, std::string source_id, UpdateCheckOptions options = {});

// The registry lookup for a source with an npm package, Homebrew for the two
// Homebrew sources, nothing for any other source.
common::runtime::Task<common::Result<std::optional<std::string>>> latest_version_for_agent_source(
    std::string agent_id, std::string source_id, startkit::StartkitChoices choices, UpdateCheckOptions options = {});

// What a lookup ended with.
struct LookupOutcome {
  bool timed_out = false;
  std::optional<std::string> latest;  // none also when the lookup failed
};

// Fills `message` and `latestVersion` of an update report from the version
// the copy reported (raw text, or none) and the lookup's outcome (none when no
// lookup was made).
void apply_update_outcome(startkit::StartkitItemReport& report, const std::optional<std::string>& current_version,
                          const std::optional<LookupOutcome>& outcome);

// One agent's update report, or none when the catalog does not know the id
// or no installed copy is found. Never fails.
common::runtime::Task<std::optional<startkit::StartkitItemReport>> agent_update_report(
    std::string agent_id, startkit::StartkitChoices choices, UpdateCheckOptions options = {});

// The body of `check_agent_updates`: one check per requested id, all at once,
// the reports in the order the checks finish. Fails as a whole, at once,
// when a check task fails; the checks still running are cancelled.
common::runtime::Task<common::Result<std::vector<startkit::StartkitItemReport>>> check_agent_updates(
    AgentUpdateCheckRequest request, UpdateCheckOptions options = {});

}  // namespace korvane_desktop::onboarding
