/*
 * A mutex-guarded FIFO of work items: push appends and reports whether a drain must be scheduled,
 * and drain takes one item per locking, ending at the first empty check.
 */
#include "framework/ui_queue.hpp"

#include <utility>

namespace korvane_desktop::framework {

bool UiQueue::push(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  const bool was_empty = queue_.empty();
  queue_.push_back(std::move(work));
  return was_empty;
}

void UiQueue::drain() {
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
  }
}

}  // namespace korvane_desktop::framework
