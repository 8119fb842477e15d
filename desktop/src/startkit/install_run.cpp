#include "startkit/install_run.hpp"

#include "runtime/catching.hpp"
#include "startkit/progress_pacer.hpp"

#include <exception>
#include <optional>
#include <set>
#include <utility>


namespace korvane_desktop::startkit {

namespace runtime = common::runtime;
using common::Error;
using common::Result;

runtime::Task<Result<StartkitCompleteStatus>> run_startkit_install(EventSink& sink, const nlohmann::json& settings,
                                                                   const StartkitChoices& choices, runtime::CancelToken cancel,
                                                                   const StartkitContext& context) {
  KORVANE_CO_TRY(const Manifest manifest, load_manifest(context.manifest_text));
  KORVANE_CO_TRY(const StartkitPlan plan, plan_from_manifest(manifest, choices, context.platform_name()));

  // What reaches the progress callback is either the installer's own text or
  // npm's, which the npm runner has masked already. An item's running lines
  // are paced (npm may print hundreds of thousands); every event of the run
  // goes through the pacer, so that none overtakes a kept line.
  ProgressPacer pacer(sink, context.progress_interval);
  const ItemProgress progress = [&pacer](const StartkitItem& item, std::string message) {
    pacer.running(item, std::move(message));
  };
  const ItemScope scope{manifest, settings, choices, context, cancel, &progress};

  std::set<std::string> failed;
  bool any_error = false;
  bool needs_input = false;
  for (const auto& id : plan.item_ids) {
    if (cancel.requested()) co_return StartkitCompleteStatus::Cancelled;
    const StartkitItem* item = find_item(manifest, id);
    if (item == nullptr) co_return Error("unknown startkit item: " + id);

    if (!failed.empty()) {
      bool dependency_failed = false;
      for (const auto& dep : effective_item_dependencies(*item)) {
        if (failed.count(dep) != 0) dependency_failed = true;
      }
      if (dependency_failed) {
        failed.insert(item->id);
        const std::string text = "前面有东西没装好，这项先跳过";
        pacer.send(*item, StartkitItemStatus::Skipped, text, base_report(*item, StartkitItemStatus::Skipped, text));
        continue;
      }
    }

    Result<StartkitItemReport> work = co_await install_by_kind(*item, scope);

    if (work) {
      const StartkitItemStatus status = work->status;
      if (status == StartkitItemStatus::Blocked || status == StartkitItemStatus::Error) {
        failed.insert(item->id);
        any_error = true;
      } else if (status == StartkitItemStatus::NeedsConfig) {
        needs_input = true;
      }
      std::optional<std::string> message = work->message;
      pacer.send(*item, status, std::move(message), std::move(*work));
    } else {
      failed.insert(item->id);
      any_error = true;
      pacer.send(*item, StartkitItemStatus::Error, work.error().full(), std::nullopt);
    }
  }

  if (cancel.requested()) co_return StartkitCompleteStatus::Cancelled;
  if (any_error) co_return StartkitCompleteStatus::Error;
  if (needs_input) co_return StartkitCompleteStatus::NeedsInput;
  co_return StartkitCompleteStatus::Complete;
}

namespace {

// A run task's hold on the run slot: handed back together with sending the
// completion or, when the task ends without sending one, freed when it ends,
// however it ends.
class RunHold {
 public:
  explicit RunHold(std::shared_ptr<RunSlot> slot) : slot_(std::move(slot)) {}
  RunHold(const RunHold&) = delete;
  RunHold& operator=(const RunHold&) = delete;
  ~RunHold() {
    if (slot_) slot_->release();
  }

  // Sends "startkit-complete" and frees the slot in one step: a start that
  // comes while the completion is being sent waits for it and is accepted.
  void complete(EventSink& sink, StartkitCompleteStatus status) {
    slot_->release_with([&] { emit_complete(sink, status); });
    slot_.reset();
  }

 private:
  std::shared_ptr<RunSlot> slot_;
};

runtime::Task<void> install_task(std::shared_ptr<EventSink> sink, nlohmann::json settings, StartkitChoices choices,
                                 runtime::CancelToken cancel, std::shared_ptr<RunSlot> slot, StartkitContext context) {
  RunHold hold{std::move(slot)};
  const Result<StartkitCompleteStatus> outcome =
      co_await runtime::catching(run_startkit_install(*sink, settings, choices, cancel, context), "install run failed");

  // The run's failure is its own text (npm's and the scripts' are masked
  // where they enter a report).
  if (outcome) {
    hold.complete(*sink, *outcome);
  } else {
    emit_progress(*sink, StartkitProgressEvent{"startkit", "Startkit", StartkitItemStatus::Error,
                                               outcome.error().message(), std::nullopt});
    hold.complete(*sink, StartkitCompleteStatus::Error);
  }
}

}  // namespace

Result<void> start_startkit_install(StartkitRunState& state, std::shared_ptr<EventSink> sink, nlohmann::json settings,
                                    StartkitChoices choices, StartkitContext context) {
  if (!state.slot->try_take()) return Error(std::string(kRunAlreadyActive));
  state.cancel.reset();
  try {
    runtime::spawn_detached(install_task(std::move(sink), std::move(settings), std::move(choices), state.cancel,
                                         state.slot, std::move(context)));
  } catch (const std::exception& e) {
    state.slot->release();
    return Error(std::string("starting the install run: ") + e.what());
  }
  return common::ok();
}

void cancel_startkit_install(StartkitRunState& state) { state.cancel.request(); }

}  // namespace korvane_desktop::startkit
