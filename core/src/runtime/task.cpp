#include "runtime/task.hpp"

#include <algorithm>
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

}  // namespace common::runtime
