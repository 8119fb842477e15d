// What a test sees of the install run state from outside, through the run
// slot the commands use: a start is accepted again only once no run is
// active and the last run's completion has been handed to its sink, after
// which that run sends nothing more.
#pragma once

#include "startkit/run_state.hpp"

#include <chrono>
#include <thread>

namespace korvane_testing {

// Whether a start would be accepted now. The slot is taken and handed back
// at once, so no run may start in between.
inline bool start_would_be_accepted(const korvane_desktop::startkit::StartkitRunState& state) {
  if (!state.slot->try_take()) return false;
  state.slot->release();
  return true;
}

// Until a start would be accepted (for up to 30 s): the run is over and has
// sent everything it will send. Answers whether it came to that.
inline bool wait_until_start_accepted(const korvane_desktop::startkit::StartkitRunState& state) {
  for (int i = 0; i < 3000; ++i) {
    if (start_would_be_accepted(state)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace korvane_testing
