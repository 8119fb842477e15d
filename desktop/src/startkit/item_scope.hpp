// What the scan and the install of one item draw on, whatever its kind: the
// manifest, the settings, the choices and the surroundings, and
// for an install the run's cancel token and its progress callback.
//
//   const ItemScope scope{manifest, settings, choices, context, cancel, &progress};
#pragma once

#include "runtime/cancel_token.hpp"
#include "startkit/context.hpp"
#include "startkit/manifest.hpp"
#include "startkit/paths.hpp"
#include "startkit/plan.hpp"
#include "startkit/report.hpp"
#include "startkit/services.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

namespace korvane_desktop::startkit {

// Reports a line of an item's install while it runs (its status is
// "running"): the item and the message.
using ItemProgress = std::function<void(const StartkitItem&, std::string)>;
// Tells `progress`, when there is one, that the item is "running" with this
// message.
void report_running(const ItemProgress* progress, const StartkitItem& item, std::string message);

// The values referred to outlive the work.
struct ItemScope {
  const Manifest& manifest;
  const nlohmann::json& settings;  // configuration values are looked up here
  const StartkitChoices& choices;
  const StartkitContext& context;  // the folders, the platform and the services
  // Read by installs, and in an install run by detect scripts too; left as
  // it is (requested by nobody), nothing can be cancelled.
  common::runtime::CancelToken cancel{};
  const ItemProgress* progress = nullptr;  // an install's steps; null: not reported
};

// How npm runs for an item: what it writes masked with the manifest's keys
// before it reaches an event or a report, against `registry` ("": the
// settings decide).
NpmOptions npm_options(const ItemScope& scope, std::string registry = {});

}  // namespace korvane_desktop::startkit
