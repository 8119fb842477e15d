// The process-wide asynchronous runtime: one multi-threaded Boost.Asio pool
// that runs the asynchronous commands and the tasks they start (C++20
// coroutines). It starts on first use and lives until the process ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <exception>
#include <functional>
#include <utility>

namespace common::runtime {

using Executor = boost::asio::thread_pool::executor_type;

template <class T>
using Task = boost::asio::awaitable<T, Executor>;

// The pool. Its size is the number of hardware threads (at least 2).
boost::asio::thread_pool& pool();
Executor executor();

// Starts `task` on the runtime and returns at once. When the task ends with an
// exception, `on_exception` (if any) is called with it on a worker.
void spawn_detached(Task<void> task, std::function<void(std::exception_ptr)> on_exception = {});

// Runs `task` on the runtime and blocks the calling thread until it ends,
// returning its value or rethrowing its exception. Never call this from a
// worker of the runtime itself.
template <class T>
T block_on(Task<T> task) {
  return boost::asio::co_spawn(executor(), std::move(task), boost::asio::use_future).get();
}

}  // namespace common::runtime
