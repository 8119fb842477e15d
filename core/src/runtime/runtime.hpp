// The process-wide asynchronous runtime: one multi-threaded Boost.Asio pool
// that runs the asynchronous commands and the tasks they start (C++20
// coroutines). It starts on first use and lives until the process ends.
//
// Every task started on its own (block_on, spawn_detached, each task of a
// TaskSet) runs on a strand of its own: the pool's threads run many tasks at
// once, but one task never runs on two threads at once, and whatever stops
// it (a time limit, a cancelled set) reaches it on its strand. Asio's
// cancellation slots are not thread-safe; a cancellation emitted on another
// thread while the task moves from one wait to the next corrupts them.
//
// Besides tasks it offers what the services need around them:
//   sleep_for(d)              a timer inside a task
//   with_timeout(task, d)     the task's value, or nullopt when d passed first
//   CancelToken               a request to stop some work, made by whoever
//                             holds a copy and asked for by the work
//   spawn_blocking(fn)        runs blocking work on a thread of its own and
//                             resumes the awaiting task with its result, so
//                             no worker of the pool is held up; a task that
//                             stops waiting (time limit, cancel) resumes at
//                             once and leaves the work behind
//   Channel<T>                an unbounded multi-producer queue; send() never
//                             waits for a receiver and works from any thread
//   Semaphore                 a counting semaphore: a task waits (cancellably)
//                             for a unit, the permit may outlive the task
//   TaskSet<T>                a group of tasks joined together, with the
//                             results in spawn order or in completion order;
//                             a join either waits for every task or ends at
//                             the first failure and cancels the rest
//   describe_exception(e)     what a caught exception says, for error texts
//   catching(task, what)      the task's exception as an Error value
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
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "support/result.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace common::runtime {

using Executor = boost::asio::strand<boost::asio::thread_pool::executor_type>;

template <class T>
using Task = boost::asio::awaitable<T, Executor>;

// The completion token that turns an asynchronous operation into a value
// awaited inside a Task.
inline constexpr boost::asio::use_awaitable_t<Executor> use_task{};
using Timer = boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                                boost::asio::wait_traits<std::chrono::steady_clock>, Executor>;

// The pool. Its size is the number of hardware threads (at least 2).
boost::asio::thread_pool& pool();
// A new strand of the pool, for a task (or an object) of its own.
Executor executor();

// Starts `task` on the runtime and returns at once. When the task ends with an
// exception, `on_exception` (if any) is called with it on a worker.
void spawn_detached(Task<void> task, std::function<void(std::exception_ptr)> on_exception = {});

// What a caught exception says, for logs and error texts: its what() text,
// or "unknown error" when it is no std::exception (or there is none).
std::string describe_exception(const std::exception_ptr& e);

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

// A request to stop some work. Whoever holds a copy may make the request;
// the work it was handed to asks for it at its own pace (a running child at
// each poll, a loop between its steps) and winds down. Copies share one
// request, so a token is handed down unchanged; safe from any thread. A token
// nobody requests stands for work that cannot be cancelled.
class CancelToken {
 public:
  void request() const { requested_->store(true); }
  bool requested() const { return requested_->load(); }
  // Withdraws the request, for an owner that hands the same token to its
  // next piece of work.
  void reset() const { requested_->store(false); }

 private:
  std::shared_ptr<std::atomic<bool>> requested_ = std::make_shared<std::atomic<bool>>(false);
};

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

// How many blocking calls started by spawn_blocking are still running, those
// whose task has stopped waiting included. Tests wait for 0 before they end.
int blocking_calls_running();

namespace detail {

template <class F, bool = std::is_invocable_v<F&, Caller&>>
struct BlockingResult {
  using type = std::invoke_result_t<F&, Caller&>;
};
template <class F>
struct BlockingResult<F, false> {
  using type = std::invoke_result_t<F&>;
};

// What the awaiting task and the blocking thread share: either may be the
// last to let go of it.
template <class R>
struct BlockingState {
  using Slot = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  explicit BlockingState(const Executor& ex) : done(ex, 1) {}
  // Only signals the end; the value travels in `result`, written before.
  boost::asio::experimental::concurrent_channel<Executor, void(boost::system::error_code)> done;
  Caller caller;
  std::optional<Slot> result;
  std::exception_ptr error;
};

// Counts a blocking call from before its thread starts until its thread has
// let go of everything it held.
void blocking_call_started();
void blocking_call_ended();

// Marks the caller gone however the awaiting task's frame ends: with the
// result, with operation_aborted, or destroyed while suspended.
struct LeaveOnExit {
  Caller& caller;
  ~LeaveOnExit() { caller.leave(); }
};

}  // namespace detail

// Runs `fn` on a thread of its own and resumes the awaiting task on its own
// executor with the result (or rethrows what `fn` threw). For blocking work
// (waiting for a child process, a network request, reading files) that must
// not hold a worker. `fn` may take a `Caller&` to learn when its task has
// stopped waiting.
//
// When the awaiting task is cancelled (with_timeout's limit, a cancelled
// group) it resumes at once with operation_aborted; `fn` runs on to its end
// on its thread and its result or exception is then dropped there. `fn` is
// moved to that thread and owned by it, so it must own what it uses: capture
// by value, never references into the awaiting task's frame, except through
// Caller::while_waiting.
template <class F>
auto spawn_blocking(F fn) -> Task<typename detail::BlockingResult<F>::type> {
  using R = typename detail::BlockingResult<F>::type;
  using State = detail::BlockingState<R>;
  struct Job {
    std::shared_ptr<State> state;
    F fn;
  };
  auto state = std::make_shared<State>(co_await boost::asio::this_coro::executor);
  detail::LeaveOnExit leave{state->caller};
  auto job = std::make_unique<Job>(Job{state, std::move(fn)});
  detail::blocking_call_started();
  try {
    std::thread([job = std::move(job)]() mutable {
      State& s = *job->state;
      try {
        if constexpr (std::is_invocable_v<F&, Caller&>) {
          if constexpr (std::is_void_v<R>) {
            job->fn(s.caller);
            s.result.emplace();
          } else {
            s.result.emplace(job->fn(s.caller));
          }
        } else if constexpr (std::is_void_v<R>) {
          job->fn();
          s.result.emplace();
        } else {
          s.result.emplace(job->fn());
        }
      } catch (...) {
        s.error = std::current_exception();
      }
      s.done.try_send(boost::system::error_code{});
      // An abandoned call's function, result and exception go here, on
      // this thread, when the awaiting task holds the state no longer.
      job.reset();
      detail::blocking_call_ended();
    }).detach();
  } catch (...) {
    detail::blocking_call_ended();
    throw;
  }
  co_await state->done.async_receive(use_task);
  if (state->error) std::rethrow_exception(state->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*state->result);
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

  // Queues `value` without blocking. False once the channel is closed; a
  // value accepted is always received before the end of the stream.
  bool send(T value) {
    auto box = std::make_unique<T>(std::move(value));
    std::lock_guard lock(send_mutex_);
    if (closed_) return false;
    return impl_.try_send(boost::system::error_code{}, std::move(box));
  }
  // Ends the stream after the values already sent (an empty box marks it).
  void close() {
    std::lock_guard lock(send_mutex_);
    if (closed_) return;
    closed_ = true;
    impl_.try_send(boost::system::error_code{}, std::unique_ptr<T>());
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
  // Checking for the close and queueing are one step, as are marking the
  // close and queueing its end marker: no value lands behind the marker.
  // try_send only posts a waiting receiver's completion, so it never runs
  // code of the receiver under the lock.
  std::mutex send_mutex_;
  bool closed_ = false;
  bool drained_ = false;  // the receiver's own
};

// A counting semaphore shared by tasks: acquire() waits for a free unit and
// gives a Permit; the unit is free again once the permit has gone, wherever
// it went meanwhile (a thread of its own, a child process that holds it until
// it is reaped). A task waiting in acquire() can be cancelled like any wait.
//
//   static runtime::Semaphore slots(16);
//   auto permit = co_await slots.acquire();
//   std::shared_ptr<void> held = std::move(permit).share();
class Semaphore {
  struct Impl {
    Impl(const Executor& ex, std::size_t n) : units(n), tokens(ex, n) {}
    const std::size_t units;
    // One token per unit in use: a send waits while all are taken.
    boost::asio::experimental::concurrent_channel<Executor, void(boost::system::error_code)> tokens;
    std::atomic<std::size_t> in_use{0};
    std::atomic<std::size_t> most_in_use{0};
  };

 public:
  class Permit {
   public:
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        impl_ = std::move(o.impl_);
      }
      return *this;
    }
    ~Permit() { release(); }
    // The permit as a value to hold anywhere (Child::hold_until_reaped).
    std::shared_ptr<void> share() && { return std::make_shared<Permit>(std::move(*this)); }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {
      const std::size_t now = impl_->in_use.fetch_add(1) + 1;
      std::size_t most = impl_->most_in_use.load();
      while (now > most && !impl_->most_in_use.compare_exchange_weak(most, now)) {
      }
    }
    void release() {
      if (!impl_) return;
      impl_->in_use.fetch_sub(1);
      impl_->tokens.try_receive([](boost::system::error_code) {});
      impl_.reset();
    }
    std::shared_ptr<Impl> impl_;
  };

  explicit Semaphore(std::size_t units) : impl_(std::make_shared<Impl>(executor(), units)) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  Task<Permit> acquire() {
    auto impl = impl_;
    co_await impl->tokens.async_send(boost::system::error_code{}, use_task);
    co_return Permit(std::move(impl));
  }

  std::size_t units() const { return impl_->units; }
  std::size_t in_use() const { return impl_->in_use.load(); }
  // The most units ever in use at once.
  std::size_t most_in_use() const { return impl_->most_in_use.load(); }

 private:
  std::shared_ptr<Impl> impl_;
};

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

namespace detail {
template <class T>
struct AsResult {
  using type = Result<T>;
};
template <class T>
struct AsResult<Result<T>> {
  using type = Result<T>;
};
}  // namespace detail

// Awaits `task` and gives the exception it ends with as an Error
// "{what}: {description}" instead; a task that gives a Result already gives
// it through unchanged.
template <class T>
Task<typename detail::AsResult<T>::type> catching(Task<T> task, std::string what) {
  std::exception_ptr thrown;
  try {
    co_return co_await std::move(task);
  } catch (...) {
    thrown = std::current_exception();
  }
  co_return Error(what + ": " + describe_exception(thrown));
}

}  // namespace common::runtime
