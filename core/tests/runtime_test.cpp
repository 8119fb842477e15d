#include "runtime/runtime.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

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

namespace {

using namespace std::chrono_literals;

TEST(Runtime, TaskSetJoinsInSpawnOrCompletionOrder) {
  auto [ordered, completed] = common::runtime::block_on([]() -> Task<std::pair<std::vector<int>, std::vector<int>>> {
    auto delayed = [](int v, int ms) -> Task<int> {
      co_await common::runtime::sleep_for(std::chrono::milliseconds(ms));
      co_return v;
    };
    common::runtime::TaskSet<int> a, b;
    for (auto [v, ms] : {std::pair{1, 120}, {2, 10}, {3, 60}}) {
      a.spawn(delayed(v, ms));
      b.spawn(delayed(v, ms));
    }
    auto x = co_await a.join_in_order();
    auto y = co_await b.join_in_completion_order();
    co_return std::pair{x, y};
  }());
  EXPECT_EQ(ordered, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(completed, (std::vector<int>{2, 3, 1}));
}

TEST(Runtime, TaskSetRethrowsAfterEveryTaskEnded) {
  auto finished = std::make_shared<std::atomic<int>>(0);
  EXPECT_THROW(common::runtime::block_on([](std::shared_ptr<std::atomic<int>> f) -> Task<std::vector<int>> {
                 common::runtime::TaskSet<int> set;
                 set.spawn([]() -> Task<int> { throw std::runtime_error("x"); co_return 0; }());
                 set.spawn([](std::shared_ptr<std::atomic<int>> g) -> Task<int> {
                   co_await common::runtime::sleep_for(50ms);
                   ++*g;
                   co_return 1;
                 }(f));
                 co_return co_await set.join_in_order();
               }(finished)),
               std::runtime_error);
  EXPECT_EQ(finished->load(), 1);
}

TEST(Runtime, WithTimeoutGivesTheValueOrNothing) {
  auto slow = []() -> Task<int> {
    co_await common::runtime::sleep_for(2s);
    co_return 1;
  };
  auto fast = []() -> Task<int> { co_return 2; };
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(common::runtime::block_on(common::runtime::with_timeout(slow(), 50ms)), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(common::runtime::block_on(common::runtime::with_timeout(fast(), 1s)), 2);
}

TEST(Runtime, ChannelDeliversQueuedValuesAfterClose) {
  auto got = common::runtime::block_on([]() -> Task<std::vector<int>> {
    common::runtime::Channel<int> ch;
    std::thread producer([&] {
      for (int i = 0; i < 1000; ++i) ch.send(i);
      ch.close();
    });
    std::vector<int> out;
    while (auto v = co_await ch.receive()) out.push_back(*v);
    producer.join();
    EXPECT_FALSE(ch.send(5));
    co_return out;
  }());
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[i], i);
}

TEST(Runtime, SpawnBlockingResumesWithTheResult) {
  auto v = common::runtime::block_on([]() -> Task<int> {
    int x = co_await common::runtime::spawn_blocking([] {
      std::this_thread::sleep_for(20ms);
      return 41;
    });
    co_await common::runtime::spawn_blocking([] {});
    co_return x + 1;
  }());
  EXPECT_EQ(v, 42);
  EXPECT_THROW(common::runtime::block_on([]() -> Task<void> {
                 co_await common::runtime::spawn_blocking([]() -> int { throw std::logic_error("no"); });
               }()),
               std::logic_error);
}

}  // namespace
