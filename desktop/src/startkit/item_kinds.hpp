// The one table from an item's kind (decided when the manifest is read) to
// its scan and its install.
//
//   const ItemScope scope{manifest, paths, settings, choices, context, cancel, &progress};
//   StartkitItemReport now = co_await kind_work(item.kind).scan(item, scope);
//   Result<StartkitItemReport> done = co_await kind_work(item.kind).install(item, scope);
#pragma once

#include "runtime/runtime.hpp"
#include "startkit/agent_cli.hpp"
#include "startkit/context.hpp"
#include "startkit/manifest.hpp"
#include "startkit/paths.hpp"
#include "startkit/plan.hpp"
#include "startkit/report.hpp"
#include "startkit/script_runner.hpp"
#include "support/result.hpp"

#include <nlohmann/json.hpp>

namespace korvane_desktop::startkit {

// What the scan and the install of an item draw on. The values referred to
// outlive the work.
struct ItemScope {
  const Manifest& manifest;
  const StartkitPaths& paths;
  const nlohmann::json& settings;  // configuration values are looked up here
  const StartkitChoices& choices;
  const StartkitContext& context;
  common::runtime::CancelToken cancel{};   // read by installs only; requested by nobody: cannot be cancelled
  const ItemProgress* progress = nullptr;  // an install's steps; null: not reported
};

struct ItemKindWork {
  ItemKind kind;
  // The item's state. Installs nothing and never fails: every failure ends
  // as a report.
  common::runtime::Task<StartkitItemReport> (*scan)(const StartkitItem& item, const ItemScope& scope);
  // The install run's work on the item: scanned, and installed when the scan
  // finds it missing, outdated or broken. An error is work that could not be
  // done (an npm install that could not start or was stopped, ...).
  common::runtime::Task<common::Result<StartkitItemReport>> (*install)(const StartkitItem& item,
                                                                      const ItemScope& scope);
};

const ItemKindWork& kind_work(ItemKind kind);

}  // namespace korvane_desktop::startkit
