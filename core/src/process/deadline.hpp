// Deadlines of the waits in poll(): a time point another thread may move,
// and the time left until one.
#pragma once

#include <atomic>
#include <chrono>
#include <limits>
#include <optional>

namespace common::process {

// A deadline that another thread may set or move while a reader waits on it.
class SharedDeadline {
 public:
  using Clock = std::chrono::steady_clock;
  void set(Clock::time_point t) { ns_.store(t.time_since_epoch().count()); }
  void clear() { ns_.store(kNone); }
  std::optional<Clock::time_point> get() const {
    auto v = ns_.load();
    if (v == kNone) return std::nullopt;
    return Clock::time_point(Clock::duration(v));
  }

 private:
  static constexpr Clock::rep kNone = std::numeric_limits<Clock::rep>::max();
  std::atomic<Clock::rep> ns_{kNone};
};

// Milliseconds until `t` for poll(), rounded up, at least 0 and at most a
// minute.
int ms_until(std::chrono::steady_clock::time_point t);

}  // namespace common::process
