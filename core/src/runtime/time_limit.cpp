/*
 * Pauses a task on a timer bound to the task's own strand.
 */
#include "runtime/time_limit.hpp"

namespace common::runtime {

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  Timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(use_task);
}

}  // namespace common::runtime
