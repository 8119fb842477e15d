// The install run: the whole plan, item by item, in the background, with
// progress events, exactly one completion event and cancellation; one run at
// a time.
//
//   StartkitRunState state;                        // registered once by the shell
//   auto started = start_startkit_install(state, sink, settings, choices);
//   if (!started) ...started.error().message()...  // a run is already active
//   cancel_startkit_install(state);
#pragma once

#include "runtime/runtime.hpp"
#include "startkit/agent_cli.hpp"
#include "startkit/context.hpp"
#include "startkit/event_sink.hpp"
#include "startkit/item_kinds.hpp"
#include "startkit/manifest.hpp"
#include "startkit/plan.hpp"
#include "startkit/report.hpp"
#include "startkit/run_state.hpp"
#include "startkit/script_runner.hpp"
#include "support/result.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <string>

namespace korvane_desktop::startkit {

// The text with which a start is refused while a run is active.
inline constexpr std::string_view kRunAlreadyActive = "a Startkit install run is already in progress";

// The installs of the item kinds (kind_work() holds them), each the install
// run's whole work on one item:
//
// A configuration or script item: scanned and, when missing, outdated or
// broken, installed with its platform's install script (which the cancel
// flag stops); "blocked" without an `install` table or without a script for
// the platform.
common::runtime::Task<common::Result<StartkitItemReport>> execute_item_with_cancel(const StartkitItem& item,
                                                                                   const ItemScope& scope);
// An agent tool: execute_agent_cli_item, with npm's texts masked by the
// manifest's words. Never an error: every failure is an "error" report.
common::runtime::Task<common::Result<StartkitItemReport>> install_agent_tool_item(const StartkitItem& item,
                                                                                  const ItemScope& scope);
// A managed npm package: scanned, and when missing installed into its
// managed directory (its "running" step and npm's lines go to the progress
// callback), then scanned again. An install that fails is an error.
common::runtime::Task<common::Result<StartkitItemReport>> run_managed_npm_package_item(const StartkitItem& item,
                                                                                       const ItemScope& scope);

// The run itself: every event but "startkit-complete"; answers the final
// status, or an error when the run as a whole fails.
common::runtime::Task<common::Result<StartkitCompleteStatus>> run_startkit_install(EventSink& sink,
                                                                                   const nlohmann::json& settings,
                                                                                   const StartkitChoices& choices,
                                                                                   common::runtime::CancelToken cancel,
                                                                                   const StartkitContext& context);

// The body of the command `start_startkit_install`: refuses with
// kRunAlreadyActive while a run is active (changing nothing); otherwise marks
// a run active, withdraws an earlier cancel request, starts the run detached
// and returns at once. The run ends with exactly one "startkit-complete", whatever
// happens inside it; the run is no longer active from the moment it is sent
// (see RunSlot), never before.
common::Result<void> start_startkit_install(StartkitRunState& state, std::shared_ptr<EventSink> sink,
                                            nlohmann::json settings, StartkitChoices choices,
                                            StartkitContext context = system_context());

// The body of the command `cancel_startkit_install`: requests the run's cancel.
void cancel_startkit_install(StartkitRunState& state);

}  // namespace korvane_desktop::startkit
