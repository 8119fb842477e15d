// The install run's shared cancel flag, registered by the shell at start-up
// and injected into the install commands.
#pragma once

#include <atomic>
#include <memory>

namespace korvane_desktop::startkit {

struct StartkitRunState {
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace korvane_desktop::startkit
