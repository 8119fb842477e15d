#include "runtime/runtime.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

namespace {

using common::runtime::Task;

Task<int> add_later(int a, int b) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex, std::chrono::milliseconds(5));
  co_await timer.async_wait(boost::asio::use_awaitable_t<common::runtime::Executor>{});
  co_return a + b;
}

Task<int> fail() {
  throw std::runtime_error("boom");
  co_return 0;
}

TEST(Runtime, BlockOnReturnsTheValueOrRethrows) {
  EXPECT_EQ(common::runtime::block_on(add_later(2, 3)), 5);
  EXPECT_THROW(common::runtime::block_on(fail()), std::runtime_error);
}

TEST(Runtime, DetachedTaskReportsItsException) {
  std::promise<bool> seen;
  common::runtime::spawn_detached([]() -> Task<void> {
    throw std::runtime_error("detached boom");
    co_return;
  }(), [&](std::exception_ptr e) { seen.set_value(e != nullptr); });
  EXPECT_TRUE(seen.get_future().get());
}

}  // namespace
