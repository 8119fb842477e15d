// Time inside a task: a timer on the task's strand, a pause, and a time limit
// on another task.
#pragma once

#include "runtime/task.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <optional>
#include <utility>
#include <variant>

namespace common::runtime {

using Timer = boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                                boost::asio::wait_traits<std::chrono::steady_clock>, Executor>;

// Suspends the calling task for `d`.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

// Runs `task`; when it has not finished after `limit`, it is cancelled and
// nullopt comes back at the limit. The operation the task is waiting on
// completes with operation_aborted; a blocking call it awaits through
// spawn_blocking is abandoned (the call may run on, its result is dropped).
template <class T>
Task<std::optional<T>> with_timeout(Task<T> task, std::chrono::steady_clock::duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  Timer timer(co_await boost::asio::this_coro::executor, limit);
  auto which = co_await (std::move(task) || timer.async_wait(use_task));
  if (which.index() == 0) co_return std::optional<T>(std::move(std::get<0>(which)));
  co_return std::nullopt;
}

}  // namespace common::runtime
