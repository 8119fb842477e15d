// Runs a blocking function on a thread of its own and lets a task await it.
//
// The awaiting task stays cancellable: when it is cancelled (a time limit
// ran out, a sibling task failed) it stops waiting at once and raises the
// abort flag that the function is given, so the function can wind down on
// its thread without anybody waiting for it.
#pragma once

#include "runtime/runtime.hpp"
#include "support/result.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace korvane_desktop::onboarding {

// How many such functions are still running (also those whose task has
// stopped waiting for them); tests wait for 0 before they end.
inline std::atomic<int>& detached_calls_running() {
  static std::atomic<int> count{0};
  return count;
}

template <class V>
common::runtime::Task<common::Result<V>> run_detached_blocking(
    std::function<common::Result<V>(const std::atomic<bool>& abort)> work) {
  // The channel only signals completion; the value travels in `result`,
  // written before the signal is sent.
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct Shared {
    explicit Shared(const common::runtime::Executor& ex) : channel(ex, 1) {}
    Channel channel;
    std::atomic<bool> abort{false};
    std::optional<common::Result<V>> result;
  };
  const auto executor = co_await boost::asio::this_coro::executor;
  auto shared = std::make_shared<Shared>(executor);
  try {
    detached_calls_running().fetch_add(1);
    std::thread([shared, work = std::move(work)] {
      shared->result.emplace(work(shared->abort));
      shared->channel.try_send(boost::system::error_code{});
      detached_calls_running().fetch_sub(1);
    }).detach();
  } catch (const std::system_error& e) {
    detached_calls_running().fetch_sub(1);
    co_return common::Error(std::string("cannot start a thread: ") + e.what());
  }
  // Whatever way this task ends, the function no longer needs to go on.
  struct RaiseOnExit {
    Shared& s;
    ~RaiseOnExit() { s.abort.store(true); }
  } raise{*shared};
  co_await shared->channel.async_receive(boost::asio::use_awaitable_t<common::runtime::Executor>{});
  co_return std::move(*shared->result);
}

}  // namespace korvane_desktop::onboarding
