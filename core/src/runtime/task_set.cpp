/*
 * Stops the tasks of a set, each by a terminal cancellation emitted on its own strand, never from
 * another thread.
 */
#include "runtime/task_set.hpp"

#include <boost/asio/dispatch.hpp>

namespace common::runtime::detail {

void stop_tasks(std::vector<std::shared_ptr<TaskStop>>& stops) {
  for (auto& stop : stops) {
    boost::asio::dispatch(stop->strand, [stop] { stop->signal.emit(boost::asio::cancellation_type::terminal); });
  }
}

}  // namespace common::runtime::detail
