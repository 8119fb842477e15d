// Channels: an unbounded multi-producer queue between tasks and threads.
#pragma once

#include "runtime/task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace common::runtime {

// An unbounded queue between tasks and threads. Any number of senders, one
// receiver, which awaits the next value. send() never waits for a receiver
// and works from any thread. Values sent before close() are still received
// after it; then receive() gives nullopt.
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

}  // namespace common::runtime
