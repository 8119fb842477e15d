#include "runtime/runtime.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>

#include <algorithm>
#include <atomic>
#include <thread>

namespace common::runtime {

boost::asio::thread_pool& pool() {
  // Never destroyed: detached tasks may still hold work when static
  // destructors run at exit.
  static auto* p = new boost::asio::thread_pool(std::max(2u, std::thread::hardware_concurrency()));
  return *p;
}

Executor executor() { return boost::asio::make_strand(pool().get_executor()); }

void spawn_detached(Task<void> task, std::function<void(std::exception_ptr)> on_exception) {
  boost::asio::co_spawn(executor(), std::move(task),
                        [handler = std::move(on_exception)](std::exception_ptr e) {
                          if (e && handler) handler(e);
                        });
}

std::string describe_exception(const std::exception_ptr& e) {
  if (!e) return "unknown error";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
  }
  return "unknown error";
}

namespace {
std::atomic<int> g_blocking_calls{0};
}  // namespace

int blocking_calls_running() { return g_blocking_calls.load(); }

namespace detail {
void stop_tasks(std::vector<std::shared_ptr<TaskStop>>& stops) {
  for (auto& stop : stops) {
    boost::asio::dispatch(stop->strand, [stop] { stop->signal.emit(boost::asio::cancellation_type::terminal); });
  }
}

void blocking_call_started() { g_blocking_calls.fetch_add(1); }
void blocking_call_ended() { g_blocking_calls.fetch_sub(1); }
}  // namespace detail

}  // namespace common::runtime

namespace common::runtime {

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  Timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(use_task);
}

}  // namespace common::runtime
