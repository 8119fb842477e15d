// The one ordered queue to the UI thread. Replies, events and window work are
// all posted here, so an event a command sends before it answers reaches the
// page before the answer. A backend drains it from its main loop.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

namespace korvane_desktop::framework {

class UiQueue {
 public:
  // Adds `work` at the end; safe from any thread. Answers true when the queue
  // was empty, so the caller must have `drain` run on the UI thread (later,
  // never inline: work runs after its poster returns).
  bool push(std::function<void()> work);

  // Runs the queued work in order, on the UI thread, until the queue is empty,
  // work queued meanwhile included. Work runs without the lock held, so it may
  // post more.
  void drain();

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
};

}  // namespace korvane_desktop::framework
