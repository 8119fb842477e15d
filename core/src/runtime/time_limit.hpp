// Time inside a task: a timer on the task's strand, a pause, and a time limit
// on another task.
#pragma once

#include "runtime/task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

namespace common::runtime {

using Timer = boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                                boost::asio::wait_traits<std::chrono::steady_clock>, Executor>;

// Suspends the calling task for `d`.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

// Runs `task`; when it has not finished after `limit`, it is cancelled and
// nullopt comes back at the limit. The operation the task is waiting on
// completes with operation_aborted; a blocking call it awaits through
// spawn_blocking is abandoned (the call may run on, its result is dropped).
// A task that ends before the limit gives its value, or its exception, as
// soon as it ends.
//
// The call returns once the task has stopped, so nothing the task uses
// outlives its caller's wait. It never waits for the task's own end: every
// wait of the runtime (timers, spawn_blocking, channels, semaphores, task
// sets) ends at once when cancelled. Only a task that holds its thread
// (blocking work done in the task itself rather than through
// spawn_blocking) holds the call too, until its next wait.
template <class T>
Task<std::optional<T>> with_timeout(Task<T> task, std::chrono::steady_clock::duration limit) {
  namespace experimental = boost::asio::experimental;
  auto ex = co_await boost::asio::this_coro::executor;
  Timer timer(ex, limit);
  // Whichever of the two ends first, with success or failure, cancels the
  // other (a failing task must not wait for the limit).
  auto [order, failure, value, timer_error] =
      co_await experimental::make_parallel_group(
          boost::asio::co_spawn(ex, detail::boxed(std::move(task)), boost::asio::deferred),
          timer.async_wait(boost::asio::deferred))
          .async_wait(experimental::wait_for_one(), boost::asio::deferred);
  if (order[0] == 0) {
    if (failure) std::rethrow_exception(failure);
    co_return std::move(value);
  }
  // The limit passed, unless the call itself was cancelled.
  if (timer_error) throw boost::system::system_error(timer_error);
  co_return std::nullopt;
}

}  // namespace common::runtime
