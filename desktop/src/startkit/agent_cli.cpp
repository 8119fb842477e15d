#include "startkit/agent_cli.hpp"

#include "agent_detection/source_catalog.hpp"
#include "runtime/catching.hpp"
#include "runtime/task_set.hpp"
#include "startkit/install_step.hpp"
#include "startkit/paths.hpp"

#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>

namespace korvane_desktop::startkit {

namespace runtime = common::runtime;
namespace catalog = common::agent_detection;
using common::Error;
using common::Result;

namespace {

// The agent's npm package, when its tool installs through npm.
std::optional<std::string> npm_package_of(std::string_view agent_id) {
  if (!catalog::agent_uses_npm_install(agent_id)) return std::nullopt;
  return catalog::source_package(agent_id, "npm_global");
}

// npm for an agent's tool runs against the registry of the download source
// the choices name.
NpmOptions agent_npm_options(const ItemScope& scope) {
  const SourceConfig* source = chosen_source(scope.manifest, scope.choices.source);
  return npm_options(scope, source != nullptr ? source->npm_registry : std::string());
}

// The agent's npm package installed globally, or under the managed
// toolchain into the managed dependencies directory (shared by all agents),
// below the work directory, which must be safely ours.
runtime::Task<Result<void>> install_agent_package(std::string package, NpmProgress on_text, const ItemScope& scope) {
  StartkitServices& services = *scope.context.services;
  if (!scope.choices.managed_toolchain()) {
    co_return co_await services.npm_install_global(std::move(package), std::move(on_text), scope.cancel,
                                                   agent_npm_options(scope));
  }
  KORVANE_CO_TRY(const std::filesystem::path work_dir, scope.context.paths.work_dir);
  const std::filesystem::path dir = startkit_managed_dependencies_dir(work_dir);
  KORVANE_CO_TRY_VOID(ensure_private_dir(work_dir, dir));
  co_return co_await services.npm_install_in_dir(std::move(package), dir, std::move(on_text), scope.cancel,
                                                 agent_npm_options(scope));
}

}  // namespace

StartkitItemReport apply_agent_manual_guidance(StartkitItemReport report, std::string_view agent_id,
                                               common::Platform platform) {
  report.actions = {"manual"};
  report.manual_command = catalog::source_command_template(agent_id, "native", "install", platform);
  report.manual_url.reset();
  return report;
}

namespace {

// The check of an agent-tool item: its report, and the copy it found.
struct AgentCheck {
  StartkitItemReport report;
  std::optional<catalog::AgentCandidate> found;
};

runtime::Task<AgentCheck> check_agent(const StartkitItem& item, std::string agent_id, const StartkitChoices& choices,
                                      StartkitServices& services, common::Platform platform) {
  std::optional<catalog::AgentCandidate> found = co_await services.startkit_candidate(agent_id, choices.toolchain_mode);

  StartkitItemReport report = base_report(item);
  if (found) {
    report.status = StartkitItemStatus::Ok;
    report.message = "已找到 " + found->source_label;
    report.version = found->version;
    report.path = found->path;
    report.actions = {};
    co_return AgentCheck{std::move(report), std::move(found)};
  }
  const bool managed = choices.managed_toolchain();
  if (npm_package_of(agent_id)) {
    report.status = StartkitItemStatus::Missing;
    report.actions = {"install"};
    report.message = std::string("将") + (managed ? "到 Korvane 管理目录" : "通过 npm") + "安装 " + item.label;
    co_return AgentCheck{std::move(report), std::nullopt};
  }
  report.status = StartkitItemStatus::Blocked;
  report.actions = {};
  report.message = managed ? item.label + " 暂时没有内置安装方式，请手动安装后再检查。"
                           : "没有在这台电脑上找到 " + item.label + "。请先安装它，然后重新检查。";
  co_return AgentCheck{apply_agent_manual_guidance(std::move(report), agent_id, platform), std::nullopt};
}

runtime::Task<AgentCheck> check_agent(const StartkitItem& item, const ItemScope& scope) {
  co_return co_await check_agent(item, item.agent_id, scope.choices, *scope.context.services, scope.context.platform);
}

// The check after an install, keeping the copy it found in `found`.
runtime::Task<StartkitItemReport> check_again(const StartkitItem& item, const ItemScope& scope,
                                              std::optional<catalog::AgentCandidate>& found) {
  AgentCheck again = co_await check_agent(item, scope);
  found = std::move(again.found);
  co_return std::move(again.report);
}

// A copy in npm's global bin folder that a run shows as installed is put on
// the PATH of the user's login shells, as npm's install by the run does for
// the copies it installs: npm installs there without it (a user's own
// `npm install -g`, an npm that ran on after the program was stopped, one
// that a cancel reached too late), and the tool would work in the program
// but be found by no login shell. The block is written only where the
// profile does not put the folder on PATH yet. A failure to write it is
// the item's error.
runtime::Task<StartkitItemReport> usable_from_login_shells(const StartkitItem& item, AgentCheck check,
                                                           const ItemScope& scope) {
  std::filesystem::path folder;
  if (check.report.status == StartkitItemStatus::Ok && check.found &&
      check.found->source == catalog::source_id::npm_global) {
    folder = std::filesystem::path(check.found->path).parent_path();
  }
  if (!folder.is_absolute()) co_return std::move(check.report);
  Result<void> added = co_await scope.context.services->put_on_user_path(folder);
  if (!added) {
    co_return base_report(item, StartkitItemStatus::Error,
                          std::move(added).error().context("adding " + folder.string() + " to user PATH").full());
  }
  co_return std::move(check.report);
}

}  // namespace

runtime::Task<StartkitItemReport> scan_agent_cli_item(const StartkitItem& item, std::string agent_id,
                                                      const StartkitChoices& choices, StartkitServices& services,
                                                      common::Platform platform) {
  AgentCheck check = co_await check_agent(item, std::move(agent_id), choices, services, platform);
  co_return std::move(check.report);
}

runtime::Task<StartkitItemReport> scan_agent_cli_item(const StartkitItem& item, const ItemScope& scope) {
  AgentCheck check = co_await check_agent(item, scope);
  co_return std::move(check.report);
}

runtime::Task<Result<StartkitItemReport>> execute_agent_cli_item(const StartkitItem& item, const ItemScope& scope) {
  AgentCheck first = co_await check_agent(item, scope);
  if (!needs_install(first.report.status)) co_return co_await usable_from_login_shells(item, std::move(first), scope);

  const std::optional<std::string> package = npm_package_of(item.agent_id);
  if (!package) co_return std::move(first.report);  // only an npm-installable agent is ever "missing" here

  // A failure's whole chain: the outer context alone ("adding ... to user
  // PATH") does not say what went wrong ("No space left on device").
  std::optional<catalog::AgentCandidate> found_after;
  InstallStep step = InstallStep::then_rescan(
      InstallFailure::ErrorReportWithChain,
      [&](NpmProgress on_text) { return install_agent_package(*package, std::move(on_text), scope); },
      [&] { return check_again(item, scope, found_after); },
      [&](const StartkitItemReport& second) {
        return item.label + " 安装结束了，但现在还没检测到" + (second.message ? ": " + *second.message : std::string());
      });
  Result<StartkitItemReport> installed = co_await install_step(item, scope, std::move(first.report), std::move(step));
  if (!installed || installed->status != StartkitItemStatus::Ok) co_return installed;
  AgentCheck after{std::move(*installed), std::move(found_after)};
  co_return co_await usable_from_login_shells(item, std::move(after), scope);
}

runtime::Task<Result<std::vector<StartkitItemReport>>> scan_agent_cli_reports(
    const Manifest& manifest, std::vector<std::string> agent_ids, StartkitChoices choices,
    std::shared_ptr<StartkitServices> services, common::Platform platform) {
  // An id asked for again is scanned once: its scan's report answers each
  // time it was asked.
  runtime::TaskSet<StartkitItemReport> tasks;
  std::map<std::string_view, std::size_t> scan_of_id;
  std::vector<std::size_t> scan_of_request;
  for (const std::string& agent_id : agent_ids) {
    const StartkitItem* item = find_item(manifest, agent_tool_item_id(agent_id));
    if (item == nullptr) continue;
    const auto [known, first] = scan_of_id.try_emplace(agent_id, scan_of_id.size());
    scan_of_request.push_back(known->second);
    if (!first) continue;
    auto task = [](StartkitItem it, std::string agent, StartkitChoices c, std::shared_ptr<StartkitServices> svc,
                   common::Platform p) -> runtime::Task<StartkitItemReport> {
      co_return co_await scan_agent_cli_item(it, agent, c, *svc, p);
    };
    tasks.spawn(task(*item, agent_id, choices, services, platform));
  }
  // The scans come back in the order of their first request.
  KORVANE_CO_TRY(std::vector<StartkitItemReport> scanned,
                 co_await runtime::catching(tasks.join_in_order(runtime::OnFailure::CancelOthers), "task failed"));
  std::vector<StartkitItemReport> reports;
  reports.reserve(scan_of_request.size());
  for (const std::size_t scan : scan_of_request) reports.push_back(scanned[scan]);
  co_return reports;
}

}  // namespace korvane_desktop::startkit
