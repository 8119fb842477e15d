// The install run's shared state, registered by the shell at start-up and
// injected into the install commands.
#pragma once

#include "runtime/cancel_token.hpp"

#include <memory>
#include <mutex>
#include <utility>

namespace korvane_desktop::startkit {

// The active marker that allows one run at a time. A start takes it; the
// run hands it back together with sending its "startkit-complete", as one
// step for whoever starts a run: a start is refused while a run's completion
// is not yet sent, and accepted from the moment it is. So the answer to an
// accepted start always follows the earlier run's completion on the way to
// the page, and a client that listens for its run's completion never hears
// an earlier run's.
//
// The lock is held only while the completion is handed to the event sink. It
// is recursive so that a sink that starts the next run from within that
// delivery, on the same thread, is accepted: it has had the completion.
class RunSlot {
 public:
  // Takes the slot when it is free; answers whether it did.
  bool try_take() {
    std::lock_guard lock(mutex_);
    if (taken_) return false;
    taken_ = true;
    return true;
  }

  // Frees the slot and calls `send` (which hands the completion to the
  // sink), with no start accepted in between and none refused after it.
  template <class Send>
  void release_with(Send&& send) {
    std::lock_guard lock(mutex_);
    taken_ = false;
    std::forward<Send>(send)();
  }

  // Frees the slot with nothing to send (a run that could not start, or a
  // task that ended without sending).
  void release() {
    std::lock_guard lock(mutex_);
    taken_ = false;
  }

 private:
  std::recursive_mutex mutex_;
  bool taken_ = false;
};

// Shared by the install commands and every run: the cancel token and the
// slot that allows one run at a time. Runs hold their own references, so a
// run may outlive the object.
struct StartkitRunState {
  common::runtime::CancelToken cancel;
  std::shared_ptr<RunSlot> slot = std::make_shared<RunSlot>();
};

}  // namespace korvane_desktop::startkit
