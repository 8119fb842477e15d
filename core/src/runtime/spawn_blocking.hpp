// Blocking work awaited from a task: it runs on a thread of its own, so no
// worker of the pool is held up, and a task that stops waiting (time limit,
// cancel) resumes at once and leaves the work behind.
#pragma once

#include "runtime/caller.hpp"
#include "runtime/task.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

namespace common::runtime {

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

}  // namespace common::runtime
