// The install run's shared state, registered by the shell at start-up and
// injected into the install commands.
#pragma once

#include "startkit/script_runner.hpp"

#include <atomic>
#include <memory>

namespace korvane_desktop::startkit {

// Shared by the two commands and every run: the cancel flag, and the active
// marker that allows one run at a time. Both are set and read without a
// lock; runs hold their own references, so a run may outlive the object.
struct StartkitRunState {
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(false);

  bool is_active() const { return active->load(); }
  bool cancel_requested() const { return cancel->load(); }
};

}  // namespace korvane_desktop::startkit
