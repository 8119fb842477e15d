// Tasks: C++20 coroutines run on the process-wide pool of the runtime, one
// multi-threaded Boost.Asio pool that starts on first use and lives until the
// process ends.
//
// Every task started on its own (block_on, spawn_detached, each task of a
// TaskSet) runs on a strand of its own: the pool's threads run many tasks at
// once, but one task never runs on two threads at once, and whatever stops
// it (a time limit, a cancelled set) reaches it on its strand. Asio's
// cancellation slots are not thread-safe; a cancellation emitted on another
// thread while the task moves from one wait to the next corrupts them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace common::runtime {

using Executor = boost::asio::strand<boost::asio::thread_pool::executor_type>;

template <class T>
using Task = boost::asio::awaitable<T, Executor>;

// The completion token that turns an asynchronous operation into a value
// awaited inside a Task.
inline constexpr boost::asio::use_awaitable_t<Executor> use_task{};

// The pool. Its size is the number of hardware threads (at least 2).
boost::asio::thread_pool& pool();
// A new strand of the pool, for a task (or an object) of its own.
Executor executor();

// Starts `task` on the runtime and returns at once. When the task ends with an
// exception, `on_exception` (if any) is called with it on a worker.
void spawn_detached(Task<void> task, std::function<void(std::exception_ptr)> on_exception = {});

namespace detail {
// The task's value in an optional: Asio's completion of a spawned task needs
// a default-constructible value, which Result<T> is not.
template <class T>
Task<std::optional<T>> boxed(Task<T> task) {
  co_return std::optional<T>(co_await std::move(task));
}
}  // namespace detail

// Runs `task` on the runtime and blocks the calling thread until it ends,
// returning its value or rethrowing its exception. Never call this from a
// worker of the runtime itself.
template <class T>
T block_on(Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(executor(), std::move(task), boost::asio::use_future).get();
  } else {
    auto value = boost::asio::co_spawn(executor(), detail::boxed(std::move(task)), boost::asio::use_future).get();
    return std::move(*value);
  }
}

}  // namespace common::runtime
