// The process-wide asynchronous runtime: one multi-threaded Boost.Asio pool
// that runs the asynchronous commands and the tasks they start (C++20
// coroutines). It starts on first use and lives until the process ends.
//
// Besides tasks it offers what the services need around them:
//   sleep_for(d)              a timer inside a task
//   with_timeout(task, d)     the task's value, or nullopt when d passed first
//   spawn_blocking(fn)        runs blocking work on a thread of its own and
//                             resumes the awaiting task with its result, so
//                             no worker of the pool is held up
//   Channel<T>                an unbounded multi-producer queue; send() never
//                             blocks and works from any thread
//   TaskSet<T>                a group of tasks joined together, with the
//                             results in spawn order or in completion order
#pragma once

// GCC 12 takes the recycling allocator Asio uses for coroutine frames for a
// mismatched new/delete pair once it inlines a frame's destruction, and warns
// in every file that awaits a task. The code is correct; the warning is off
// for files that include this header.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace common::runtime {

using Executor = boost::asio::thread_pool::executor_type;

template <class T>
using Task = boost::asio::awaitable<T, Executor>;

// The completion token that turns an asynchronous operation into a value
// awaited inside a Task.
inline constexpr boost::asio::use_awaitable_t<Executor> use_task{};
using Timer = boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                                boost::asio::wait_traits<std::chrono::steady_clock>, Executor>;

// The pool. Its size is the number of hardware threads (at least 2).
boost::asio::thread_pool& pool();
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

// Suspends the calling task for `d`.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

// Runs `task`; when it has not finished after `limit`, it is cancelled (its
// pending operation completes with operation_aborted) and nullopt comes back.
template <class T>
Task<std::optional<T>> with_timeout(Task<T> task, std::chrono::steady_clock::duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  Timer timer(co_await boost::asio::this_coro::executor, limit);
  auto race = (std::move(task) || timer.async_wait(use_task));
  auto which = co_await std::move(race);
  if (which.index() == 0) co_return std::optional<T>(std::move(std::get<0>(which)));
  co_return std::nullopt;
}

// Runs `fn` on a thread of its own and resumes the awaiting task on its own
// executor with the result (or rethrows what `fn` threw). For blocking work
// (waiting for a child process, reading files) that must not hold a worker.
template <class F>
auto spawn_blocking(F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Slot = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  std::optional<Slot> result;
  std::exception_ptr error;
  // Named rather than temporary: temporaries inside co_await expressions
  // are mishandled by some compilers.
  auto initiate = [&](auto handler) {
    std::thread([&, h = std::move(handler)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          result.emplace();
        } else {
          result.emplace(fn());
        }
      } catch (...) {
        error = std::current_exception();
      }
      auto ex = boost::asio::get_associated_executor(h);
      boost::asio::post(ex, std::move(h));
    }).detach();
  };
  auto done = boost::asio::async_initiate<const boost::asio::use_awaitable_t<Executor>, void()>(initiate, use_task);
  co_await std::move(done);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

// An unbounded queue between tasks and threads. Any number of senders, one
// receiver, which awaits the next value. Values sent before close() are
// still received after it; then receive() gives nullopt.
template <class T>
class Channel {
 public:
  explicit Channel(Executor ex = executor())
      : impl_(ex, std::numeric_limits<std::size_t>::max()) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues `value` without blocking. False once the channel is closed.
  bool send(T value) {
    if (closed_.load()) return false;
    return impl_.try_send(boost::system::error_code{}, std::make_unique<T>(std::move(value)));
  }
  // Ends the stream after the values already sent (an empty box marks it).
  void close() {
    if (!closed_.exchange(true)) impl_.try_send(boost::system::error_code{}, std::unique_ptr<T>());
  }

  // The next value, or nullopt once the channel is closed and empty.
  Task<std::optional<T>> receive() {
    if (drained_) co_return std::nullopt;
    auto [ec, value] = co_await impl_.async_receive(boost::asio::as_tuple(use_task));
    if (ec || !value) {
      drained_ = true;
      co_return std::nullopt;
    }
    co_return std::optional<T>(std::move(*value));
  }

  // A value that is already queued, without waiting.
  std::optional<T> try_receive() {
    std::optional<T> out;
    if (drained_) return out;
    impl_.try_receive([&](boost::system::error_code ec, std::unique_ptr<T> value) {
      if (!ec && value) {
        out.emplace(std::move(*value));
      } else {
        drained_ = true;
      }
    });
    return out;
  }

 private:
  // Values travel boxed: the channel default-constructs its value type when
  // it cancels a receive, which T need not support.
  boost::asio::experimental::concurrent_channel<Executor, void(boost::system::error_code, std::unique_ptr<T>)> impl_;
  std::atomic<bool> closed_{false};
  bool drained_ = false;  // the receiver's own
};

// A set of tasks started together and joined together. Each spawned task
// starts at once on the runtime. The join waits for every task; when some
// threw, the first exception (in completion order) is rethrown after all have
// ended, so no task outlives the join.
template <class T>
class TaskSet {
  static_assert(!std::is_void_v<T>, "a TaskSet collects values");

 public:
  explicit TaskSet(Executor ex = executor()) : ex_(ex), done_(std::make_shared<Channel<Done>>(ex)) {}

  void spawn(Task<T> task) {
    std::size_t index = count_++;
    boost::asio::co_spawn(ex_, detail::boxed(std::move(task)),
                          [done = done_, index](std::exception_ptr e, std::optional<T> value) {
                            done->send(Done{index, std::move(value), e});
                          });
  }
  std::size_t size() const { return count_; }

  // Every result, in the order the tasks were spawned.
  Task<std::vector<T>> join_in_order() {
    auto all = co_await collect();
    std::vector<std::optional<T>> slots(all.size());
    for (auto& d : all) slots[d.index] = std::move(d.value);
    std::vector<T> out;
    out.reserve(slots.size());
    for (auto& s : slots) out.push_back(std::move(*s));
    co_return out;
  }

  // Every result, in the order the tasks finished.
  Task<std::vector<T>> join_in_completion_order() {
    auto all = co_await collect();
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

  Task<std::vector<Done>> collect() {
    std::vector<Done> all;
    std::exception_ptr first;
    while (all.size() < count_) {
      auto d = co_await done_->receive();
      if (!d) break;
      if (d->error && !first) first = d->error;
      all.push_back(std::move(*d));
    }
    count_ = 0;
    if (first) std::rethrow_exception(first);
    co_return all;
  }

  Executor ex_;
  std::shared_ptr<Channel<Done>> done_;
  std::size_t count_ = 0;
};

}  // namespace common::runtime
