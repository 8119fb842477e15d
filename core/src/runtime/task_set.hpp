// Task sets: tasks started together and joined together.
#pragma once

#include "runtime/channel.hpp"
#include "runtime/task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace common::runtime {

// What a join of a TaskSet does when a task fails (ends with an exception).
enum class OnFailure {
  // Waits for every task, then rethrows the first exception (in completion
  // order): no task outlives the join.
  WaitForAll,
  // Rethrows the first exception at once and cancels the tasks still
  // running (as cancel() does); their results are dropped.
  CancelOthers,
};

namespace detail {

// What stops one task of a set: its cancellation signal, emitted on the
// task's own strand, where its coroutine runs.
struct TaskStop {
  explicit TaskStop(Executor ex) : strand(std::move(ex)) {}
  Executor strand;
  boost::asio::cancellation_signal signal;
};

// Emits a terminal cancellation to every task of `stops` on its strand. A
// task that has ended already has nothing in its slot any more.
void stop_tasks(std::vector<std::shared_ptr<TaskStop>>& stops);

}  // namespace detail

// A set of tasks started together and joined together. Each spawned task
// starts at once on the runtime. A join collects every result, in spawn order
// or in completion order; what it does when a task fails is its OnFailure.
//
// cancel() asks every task still running to stop: it is cancelled at the wait
// it is in (a timer, a channel, a child's time limit...) or, when that wait
// cannot be cancelled (blocking work on a thread of its own), at its next
// one; its result is never collected. A set that goes away cancels the tasks
// it still has.
template <class T>
class TaskSet {
  static_assert(!std::is_void_v<T>, "a TaskSet collects values");

 public:
  explicit TaskSet(Executor ex = executor()) : ex_(ex) { renew(); }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { detail::stop_tasks(stops_); }

  // Starts `task` at once, on a strand of its own.
  void spawn(Task<T> task) {
    std::size_t index = count_++;
    auto stop = std::make_shared<detail::TaskStop>(executor());
    stops_.push_back(stop);
    auto slot = stop->signal.slot();
    boost::asio::co_spawn(stop->strand, detail::boxed(std::move(task)),
                          boost::asio::bind_cancellation_slot(
                              slot, [done = done_, index, stop](std::exception_ptr e, std::optional<T> value) {
                                // On the task's strand: nothing can emit into the slot meanwhile.
                                stop->signal.slot().clear();
                                done->send(Done{index, std::move(value), e});
                              }));
  }
  std::size_t size() const { return count_; }

  // Stops the tasks still running (see above). A join after it collects
  // nothing of them.
  void cancel() {
    detail::stop_tasks(stops_);
    renew();
  }

  // Every result, in the order the tasks were spawned.
  Task<std::vector<T>> join_in_order(OnFailure on_failure = OnFailure::WaitForAll) {
    auto all = co_await collect(on_failure);
    std::vector<std::optional<T>> slots(all.size());
    for (auto& d : all) slots[d.index] = std::move(d.value);
    std::vector<T> out;
    out.reserve(slots.size());
    for (auto& s : slots) out.push_back(std::move(*s));
    co_return out;
  }

  // Every result, in the order the tasks finished.
  Task<std::vector<T>> join_in_completion_order(OnFailure on_failure = OnFailure::WaitForAll) {
    auto all = co_await collect(on_failure);
    std::vector<T> out;
    out.reserve(all.size());
    for (auto& d : all) out.push_back(std::move(*d.value));
    co_return out;
  }

 private:
  struct Done {
    std::size_t index = 0;
    std::optional<T> value;
    std::exception_ptr error;
  };

  // Fresh signals for the tasks spawned from now on; tasks already spawned
  // keep theirs.
  void renew() {
    done_ = std::make_shared<Channel<Done>>(ex_);
    stops_.clear();
    count_ = 0;
  }

  Task<std::vector<Done>> collect(OnFailure on_failure) {
    std::vector<Done> all;
    std::exception_ptr first;
    const std::size_t expected = count_;
    auto done = done_;
    while (all.size() < expected) {
      auto d = co_await done->receive();
      // The joining task itself was cancelled: the set goes with it.
      if (!d) throw boost::system::system_error(boost::asio::error::operation_aborted);
      if (d->error && !first) {
        first = d->error;
        if (on_failure == OnFailure::CancelOthers) {
          cancel();
          std::rethrow_exception(first);
        }
      }
      all.push_back(std::move(*d));
    }
    renew();
    if (first) std::rethrow_exception(first);
    co_return all;
  }

  Executor ex_;
  std::shared_ptr<Channel<Done>> done_;
  std::vector<std::shared_ptr<detail::TaskStop>> stops_;
  std::size_t count_ = 0;
};

}  // namespace common::runtime
