// The install run's shared state, registered by the shell at start-up and
// injected into the two install commands: the cancel flag, and the active
// marker that allows one install run at a time. Both are set and read
// without a lock; a run holds its own references, so it may outlive the
// object.
#pragma once

#include <atomic>
#include <memory>

namespace korvane_desktop::startkit {

struct StartkitRunState {
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(false);

  bool is_active() const { return active->load(); }
  bool cancel_requested() const { return cancel->load(); }
};

}  // namespace korvane_desktop::startkit
