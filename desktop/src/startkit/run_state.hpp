// The install run's shared state, registered by the shell at start-up and
// injected into the install commands.
#pragma once

#include "runtime/runtime.hpp"

#include <atomic>
#include <memory>

namespace korvane_desktop::startkit {

// Shared by the two commands and every run: the cancel token, the active
// marker that allows one run at a time, and the number of run tasks not yet
// over. All are set and read without a lock; runs hold their own
// references, so a run may outlive the object.
//
// A run clears its active marker as soon as its outcome is known, before its
// "startkit-complete" leaves, so that a client may start the next run the
// moment it hears of the end. The task's count falls only when it will send
// nothing more: whoever owns where the events go waits for that.
struct StartkitRunState {
  common::runtime::CancelToken cancel;
  std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> tasks = std::make_shared<std::atomic<int>>(0);

  bool is_active() const { return active->load(); }
  // No run is active and no run's task is left to send anything.
  bool is_idle() const { return !active->load() && tasks->load() == 0; }
};

}  // namespace korvane_desktop::startkit
