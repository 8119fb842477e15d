/*
 * Runs the newest-version check of the agents' tools. For each agent it finds the installed copy
 * through a CopyForModeFinder, takes a version number from the copy's version text, and asks the
 * copy's source for the newest version: an npm registry, or `brew info`. The lookup runs under a
 * time limit, and its outcome becomes one of the fixed report messages. check_agent_updates runs
 * one agent_update_report per distinct id concurrently and repeats the reports of duplicate ids
 * afterwards. All finder calls of one request share a single MachineScan held by the finder's
 * shared_ptr. A failed lookup turns into "Unable to check updates", not into an error of the
 * request.
 */
#include "onboarding/update_check.hpp"

#include "onboarding/command_output.hpp"
#include "onboarding/package_spec.hpp"
#include "resources/agents.hpp"
#include "support/record_table.hpp"
#include "logging/logging.hpp"
#include "support/unicode.hpp"
#include "runtime/catching.hpp"
#include "runtime/task_set.hpp"
#include "runtime/time_limit.hpp"

#include <map>

namespace korvane_desktop::onboarding {

using common::runtime::Task;
namespace detection = common::agent_detection;

namespace {

constexpr std::string_view kLog = "korvane_desktop::onboarding";

// The longest newest-version text shown, in characters.
constexpr std::size_t kMaxVersionChars = 64;

// Agent detection's copy for the mode, within `machine`.
CopyForModeFinder copy_finder(std::shared_ptr<detection::MachineScan> machine) {
  // The lambda owns the shared_ptr, so the scan lives as long as any copy of the finder.
  return [machine = std::move(machine)](std::string agent_id, common::config::ToolchainMode toolchain_mode) {
    return copy_for_toolchain_mode(std::move(agent_id), toolchain_mode, machine);
  };
}

}  // namespace

common::Result<void> read_value(const common::record::Value& v, AgentUpdateCheckRequest& out) {
  // Static, so the table is built once, on first use, and then reused by every read.
  static const common::record::Table table{
      "AgentUpdateCheckRequest",
      common::record::ArrayRules{.min_array = 2, .reject_extra = true},
      common::record::required("agentIds", &AgentUpdateCheckRequest::agent_ids),
      common::record::required("choices", &AgentUpdateCheckRequest::choices)};
  return table.read(v, out);
}

common::Result<AgentUpdateCheckRequest> parse_update_check_request(std::string_view json_text) {
  return common::record::read_json<AgentUpdateCheckRequest>(json_text);
}

Task<common::Result<std::optional<std::string>>> homebrew_latest_version(std::string agent_id, std::string source_id,
                                                                         UpdateCheckOptions options) {
  // A catalog passed in the options replaces the built-in one for this lookup.
  const std::optional<std::string> upgrade =
      options.source_catalog
          ? detection::source_command_template(*options.source_catalog, agent_id, source_id, "upgrade",
                                               options.platform)
          : detection::source_command_template(agent_id, source_id, "upgrade", options.platform);
  // A source with no "upgrade" command, or an empty one, gives no version; that is not an error.
  if (!upgrade) co_return std::optional<std::string>{};
  const auto words = common::unicode::split_white_space(*upgrade);
  if (words.empty()) co_return std::optional<std::string>{};
  const bool cask = source_id == "homebrew_cask";

  common::process::Command brew("brew");
  // The last word of the upgrade command names the formula or cask, e.g. "foo" from "brew upgrade
  // foo".
  brew.args({"info", "--json=v2", cask ? "--cask" : "--formula", std::string(words.back())});
  brew.stdin_to(common::process::Stdio::Inherit);
  if (options.brew_env) brew.env(*options.brew_env);
  auto output = co_await command_output_with_timeout(std::move(brew), options.brew_limit);
  // Only a failure to run brew, or its time limit passing, is an error. A brew that exits with a
  // failure status yields no version.
  if (!output) co_return common::Error(output.error().message());
  if (!output->status.success()) co_return std::optional<std::string>{};

  // Parsed without exceptions; text that is not JSON is the one error here. Every unexpected shape
  // below yields no version instead.
  const auto doc = nlohmann::json::parse(output->stdout_text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) co_return common::Error("not JSON").context("parse brew info");
  const char* list_key = cask ? "casks" : "formulae";
  if (!doc.is_object()) co_return std::optional<std::string>{};
  const auto list = doc.find(list_key);
  if (list == doc.end() || !list->is_array() || list->empty()) co_return std::optional<std::string>{};
  const auto& first = list->front();
  if (!first.is_object()) co_return std::optional<std::string>{};
  const nlohmann::json* version = nullptr;
  // A cask entry keeps its version in "version"; a formula entry keeps it in "versions"."stable".
  // Only the first entry of the list is read.
  if (cask) {
    const auto it = first.find("version");
    if (it != first.end()) version = &*it;
  } else {
    const auto versions = first.find("versions");
    if (versions != first.end() && versions->is_object()) {
      const auto it = versions->find("stable");
      if (it != versions->end()) version = &*it;
    }
  }
  if (version == nullptr || !version->is_string()) co_return std::optional<std::string>{};
  co_return std::optional<std::string>(version->get<std::string>());
}

Task<common::Result<std::optional<std::string>>> latest_version_for_agent_source(std::string agent_id,
                                                                                 std::string source_id,
                                                                                 startkit::StartkitChoices choices,
                                                                                 UpdateCheckOptions options) {
  const std::optional<std::string> package = options.source_catalog
                                                 ? detection::source_package(*options.source_catalog, agent_id,
                                                                             source_id)
                                                 : detection::source_package(agent_id, source_id);
  // Stays "no version" for a source that has neither an npm package nor a Homebrew id.
  common::Result<std::optional<std::string>> latest = std::optional<std::string>{};
  if (package) {
    // A source with an npm package uses the registry even when its id is a Homebrew one.
    latest = co_await npm_latest_version(*package, choices.source, options.registries);
  } else if (source_id == "homebrew_formula" || source_id == "homebrew_cask") {
    latest = co_await homebrew_latest_version(agent_id, source_id, std::move(options));
  }
  if (latest && latest->has_value()) {
    // A version longer than 64 characters, or otherwise unfit to display, becomes an error, not
    // truncated text. agent_update_report then reports "Unable to check updates".
    if (auto fault = common::unicode::display_fault(**latest, kMaxVersionChars)) {
      // The one lookup failure that is logged: a registry (or a mirror) that
      // answers something no version looks like.
      common::logging::warn(kLog, "[update] the newest version of {} from its {} source is not usable: {}",
                            agent_id, source_id, *fault);
      co_return common::Error("the newest version given is not usable: " + *fault);
    }
  }
  co_return latest;
}

void apply_update_outcome(startkit::StartkitItemReport& report, const std::optional<std::string>& current_version,
                          const std::optional<LookupOutcome>& outcome) {
  // Cleared first, so a reused report never keeps an earlier lookup's version.
  report.latest_version.reset();
  // Checked in this order: no current version or no lookup, then a timeout, then no newest
  // version. Only then are the versions compared.
  if (!current_version || !outcome) {
    report.message = std::string(kCannotCheck);
    return;
  }
  if (outcome->timed_out) {
    report.message = std::string(kCheckTimedOut);
    return;
  }
  if (!outcome->latest) {
    report.message = std::string(kCannotCheck);
    return;
  }
  report.latest_version = outcome->latest;
  // The comparison is exact text. "1.2.3" against "1.2.3" is up to date. Any difference, "1.2.4"
  // or an older one, gives "Manual update required " followed by the newest version.
  report.message = *outcome->latest == *current_version ? std::string(kUpToDate)
                                                         : std::string(kManualUpdatePrefix) + *outcome->latest;
}

Task<std::optional<startkit::StartkitItemReport>> agent_update_report(std::string agent_id,
                                                                      startkit::StartkitChoices choices,
                                                                      UpdateCheckOptions options) {
  const common::resources::AgentDef* agent = common::resources::agent_by_id(agent_id);
  if (agent == nullptr) co_return std::nullopt;

  std::optional<common::agent_detection::AgentCandidate> copy;
  // Called on its own, the report gets a machine scan of its own. Through check_agent_updates the
  // finder is already set and shared.
  if (!options.find_copy) options.find_copy = copy_finder(detection::MachineScan::create());
  copy = co_await options.find_copy(agent_id, choices.toolchain_mode);
  if (!copy) co_return std::nullopt;

  startkit::StartkitItemReport report;
  report.id = startkit::agent_tool_item_id(agent_id);
  report.label = agent->display_name;
  report.group = "agents";
  report.category = "agents";
  report.status = startkit::StartkitItemStatus::Ok;
  report.version = copy->version;
  report.path = copy->path;

  // The current version is the extracted number, not the raw text. A copy whose text holds no
  // number gets no lookup, and so "Unable to check updates".
  const std::optional<std::string> current = copy->version ? extract_semver(*copy->version) : std::nullopt;
  std::optional<LookupOutcome> outcome;
  if (current) {
    // The limit runs from here; the search for the copy above is not under it.
    const auto limit = options.lookup_limit;
    auto finished = co_await common::runtime::with_timeout(
        latest_version_for_agent_source(agent_id, copy->source, choices, std::move(options)), limit);
    outcome.emplace();
    // No result in time means timed out. A finished lookup that failed leaves `latest` empty,
    // which reads as "cannot check".
    if (!finished) {
      outcome->timed_out = true;
    } else if (finished->has_value()) {
      outcome->latest = finished->value();
    }
  }
  apply_update_outcome(report, current, outcome);
  co_return report;
}

Task<common::Result<std::vector<startkit::StartkitItemReport>>> check_agent_updates(AgentUpdateCheckRequest request,
                                                                                   UpdateCheckOptions options) {
  using MaybeReport = std::optional<startkit::StartkitItemReport>;
  // The checks of one request share one whole-machine scan.
  if (!options.find_copy) options.find_copy = copy_finder(detection::MachineScan::create());
  // An id asked for again is checked once (one copy search, one registry
  // request) and answered as often as it was asked. An id the catalog does
  // not know gets no report and starts no check. The checks read the
  // choices' download source and toolchain mode only, so the agent list is
  // not copied into each.
  startkit::StartkitChoices check_choices = request.choices;
  check_choices.agents.clear();
  // Counted by report id, the key the finished reports carry, so the duplicates can be matched up
  // after the join.
  std::map<std::string, std::size_t, std::less<>> asked;  // by report id
  common::runtime::TaskSet<MaybeReport> checks;
  for (const std::string& id : request.agent_ids) {
    if (common::resources::agent_by_id(id) == nullptr) continue;
    // Only the first sighting spawns a check. Each check gets a copy of the options, and with it
    // the shared finder and its one scan.
    if (++asked[startkit::agent_tool_item_id(id)] == 1) checks.spawn(agent_update_report(id, check_choices, options));
  }
  // A check task that fails turns into this request's error, and CancelOthers stops the checks
  // still running.
  KORVANE_CO_TRY(
      std::vector<MaybeReport> finished,
      co_await common::runtime::catching(checks.join_in_completion_order(common::runtime::OnFailure::CancelOthers),
                                         "update check task failed"));
  std::vector<startkit::StartkitItemReport> out;
  for (MaybeReport& r : finished) {
    if (!r) continue;
    const auto times = asked.find(r->id);
    // An id asked three times gets two copies plus the moved original, all adjacent. The reports
    // otherwise keep completion order.
    for (std::size_t i = 1; times != asked.end() && i < times->second; ++i) out.push_back(*r);
    out.push_back(std::move(*r));
  }
  co_return out;
}

}  // namespace korvane_desktop::onboarding
