/*
 * Scans and installs npm packages kept in an item's own directory below the work directory. The
 * scan checks, in order, that a package is named, the work directory is known, the item's
 * directory is found and private, and the package with its executable is installed there. These
 * checks answer blocked, error, missing or ok. The run scans first and returns any report that
 * needs no install. It then makes sure the private directory is in place and hands an npm install
 * plus a rescan to install_step.
 */
#include "startkit/managed_npm_package.hpp"

#include "agent/install.hpp"
#include "process/env.hpp"
#include "startkit/install_step.hpp"
#include "startkit/script_runner.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace korvane_desktop::startkit {

namespace fs = std::filesystem;
namespace runtime = common::runtime;
using common::Result;

StartkitItemReport scan_managed_npm_package_item(const StartkitItem& item, const Result<fs::path>& work_dir) {
  if (!item.npm_package) return base_report(item, StartkitItemStatus::Blocked, "没有配置要安装的 npm 包");
  if (!work_dir) return base_report(item, StartkitItemStatus::Error, work_dir.error().message());
  // The executable looked for is the item's program when one is set, otherwise the bin name
  // derived from the package name.
  const std::string exe = item.program ? *item.program : common::agent::install::npm_package_bin_name(*item.npm_package);
  auto dir = managed_item_dependency_dir(item, *work_dir);
  if (!dir) return base_report(item, StartkitItemStatus::Blocked, "没有找到安装目录");
  // What another user may have planted there is not ours to run.
  if (auto safe = check_private_dir(*work_dir, *dir); !safe) {
    return base_report(item, StartkitItemStatus::Error, safe.error().message());
  }
  // Only this branch carries the "install" action, which marks the report as one the run should
  // act on.
  if (!common::agent::install::npm_package_installed_in_dir(*item.npm_package, *dir, exe)) {
    StartkitItemReport report = base_report(item, StartkitItemStatus::Missing, "将安装 " + item.label);
    report.actions = {"install"};
    return report;
  }
  StartkitItemReport report = base_report(item, StartkitItemStatus::Ok, item.label + " 已准备好");
  // The path is set only when npm's bin resolves inside the directory; otherwise an ok report has
  // no path.
  if (auto bin = common::process::env::resolve_npm_bin_in_dir(*dir, exe)) report.path = bin->string();
  return report;
}

namespace {

// The item's scan once its install has ended.
runtime::Task<StartkitItemReport> scan_after_install(const StartkitItem& item, fs::path work_dir) {
  co_return scan_managed_npm_package_item(item, work_dir);
}

}  // namespace

runtime::Task<Result<StartkitItemReport>> run_managed_npm_package_item(const StartkitItem& item,
                                                                       const ItemScope& scope) {
  StartkitItemReport scanned = scan_managed_npm_package_item(item, scope.context.paths.work_dir);
  // A report that needs no install, of any status, is the item's answer as it stands.
  if (!needs_install(scanned.status)) co_return scanned;

  // The scan has already looked at these, but here they are taken as Results: a failure ends the
  // item's work as an error, not as a report. npm writes into dir only after ensure_private_dir
  // has succeeded.
  KORVANE_CO_TRY(const fs::path work_dir, scope.context.paths.work_dir);
  KORVANE_CO_TRY(fs::path dir, managed_item_dependency_dir(item, work_dir));
  KORVANE_CO_TRY_VOID(ensure_private_dir(work_dir, dir));

  // The lambdas capture dir, work_dir, item and scope by reference. That holds because dir and
  // work_dir live in this coroutine's frame until install_step is awaited to the end, and item and
  // scope outlive the work.
  InstallStep step = InstallStep::then_rescan(
      InstallFailure::ItemFails,
      [&](NpmProgress on_line) {
        return scope.context.services->npm_install_in_dir(item.npm_package.value_or(""), dir, std::move(on_line),
                                                          scope.cancel, npm_options(scope));
      },
      [&] { return scan_after_install(item, work_dir); },
      [&](const StartkitItemReport&) { return item.label + " 安装结束了，但现在还不能用"; });
  co_return co_await install_step(item, scope, std::move(scanned), std::move(step));
}

}  // namespace korvane_desktop::startkit
