#include "runtime/runtime.hpp"

#include <boost/asio/detached.hpp>

#include <algorithm>
#include <thread>

namespace common::runtime {

boost::asio::thread_pool& pool() {
  // Never destroyed: detached tasks may still hold work when static
  // destructors run at exit.
  static auto* p = new boost::asio::thread_pool(std::max(2u, std::thread::hardware_concurrency()));
  return *p;
}

Executor executor() { return pool().get_executor(); }

void spawn_detached(Task<void> task, std::function<void(std::exception_ptr)> on_exception) {
  boost::asio::co_spawn(executor(), std::move(task),
                        [handler = std::move(on_exception)](std::exception_ptr e) {
                          if (e && handler) handler(e);
                        });
}

}  // namespace common::runtime

namespace common::runtime {

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  Timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(use_task);
}

}  // namespace common::runtime
