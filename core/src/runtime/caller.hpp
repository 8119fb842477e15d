// The caller: what blocking work run by spawn_blocking knows of the task that
// awaits it.
#pragma once

#include <atomic>
#include <mutex>
#include <utility>

namespace common::runtime {

// What a blocking function run by spawn_blocking may take as its one
// parameter: whether the task that awaits it still waits, and a safe way to
// reach into that task's data (a progress callback, a cancel check) from the
// blocking thread.
class Caller {
 public:
  Caller() = default;
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;

  // True once the awaiting task has stopped waiting (a time limit ran out,
  // it was cancelled). The function should wind down: its result is dropped.
  bool gone() const { return gone_.load(); }

  // Runs `f` only while the awaiting task still waits, and keeps that task
  // from going on until `f` has returned, so `f` may use what the task owns.
  // False (and `f` not run) once the task has stopped waiting.
  template <class G>
  bool while_waiting(G&& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (gone_.load()) return false;
    std::forward<G>(f)();
    return true;
  }

  // Marks the task as no longer waiting; returns once a while_waiting call
  // in progress on another thread has ended.
  void leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    gone_.store(true);
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> gone_{false};
};

}  // namespace common::runtime
