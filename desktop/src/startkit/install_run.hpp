// The install run: the whole plan, item by item, in the background, with
// progress events, exactly one completion event and cancellation; one run at
// a time.
//
//   StartkitRunState state;                        // registered once by the shell
//   auto started = start_startkit_install(state, sink, settings, choices, system_context());
//   if (!started) ...started.error().message()...  // a run is already active
//   cancel_startkit_install(state);
#pragma once

#include "runtime/cancel_token.hpp"
#include "runtime/task.hpp"
#include "startkit/context.hpp"
#include "startkit/event_sink.hpp"
#include "startkit/item_kinds.hpp"
#include "startkit/manifest.hpp"
#include "startkit/plan.hpp"
#include "startkit/report.hpp"
#include "startkit/run_state.hpp"
#include "support/result.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace korvane_desktop::startkit {

// The text with which a start is refused while a run is active.
inline constexpr std::string_view kRunAlreadyActive = "a Startkit install run is already in progress";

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
                                            StartkitContext context);

// The body of the command `cancel_startkit_install`: requests the run's cancel.
void cancel_startkit_install(StartkitRunState& state);

}  // namespace korvane_desktop::startkit
