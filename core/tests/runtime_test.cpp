#include "runtime/runtime.hpp"
#include "testing/fixtures.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <future>
#include <string>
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

struct Outcomes {
  std::atomic<int> finished{0};
  std::atomic<int> cancelled{0};
};

// Sleeps for `d`, counting whether it got to the end or was cancelled.
Task<int> counted_sleep(std::shared_ptr<Outcomes> o, std::chrono::milliseconds d) {
  try {
    co_await common::runtime::sleep_for(d);
  } catch (const boost::system::system_error&) {
    ++o->cancelled;
    throw;
  }
  ++o->finished;
  co_return 1;
}

Task<int> fail_after(std::chrono::milliseconds d) {
  co_await common::runtime::sleep_for(d);
  throw std::runtime_error("failed task");
}

bool reaches(const std::atomic<int>& value, int expected) {
  return korvane_testing::eventually([&] { return value.load() == expected; });
}

TEST(Runtime, TaskSetCanEndAtTheFirstFailureAndCancelTheRest) {
  using common::runtime::OnFailure;
  for (const bool in_order : {true, false}) {
    auto o = std::make_shared<Outcomes>();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(common::runtime::block_on([](std::shared_ptr<Outcomes> o, bool in_order) -> Task<std::vector<int>> {
                   common::runtime::TaskSet<int> set;
                   set.spawn(counted_sleep(o, 10s));
                   set.spawn(counted_sleep(o, 5ms));
                   set.spawn(fail_after(30ms));
                   set.spawn(counted_sleep(o, 10s));
                   if (in_order) co_return co_await set.join_in_order(OnFailure::CancelOthers);
                   co_return co_await set.join_in_completion_order(OnFailure::CancelOthers);
                 }(o, in_order)),
                 std::runtime_error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(reaches(o->cancelled, 2)) << o->cancelled.load();
    EXPECT_EQ(o->finished.load(), 1);  // only the one that ended before the failure
  }
}

TEST(Runtime, TaskSetWithoutFailureCollectsEverything) {
  auto o = std::make_shared<Outcomes>();
  auto got = common::runtime::block_on([](std::shared_ptr<Outcomes> o) -> Task<std::vector<int>> {
    common::runtime::TaskSet<int> set;
    for (int i = 0; i < 20; ++i) set.spawn(counted_sleep(o, std::chrono::milliseconds(40 - 2 * i)));
    co_return co_await set.join_in_order(common::runtime::OnFailure::CancelOthers);
  }(o));
  EXPECT_EQ(got, std::vector<int>(20, 1));
  EXPECT_EQ(o->finished.load(), 20);
  EXPECT_EQ(o->cancelled.load(), 0);
}

TEST(Runtime, CancellationReachesTheTasksOfNestedSets) {
  // A set that goes away, because the task holding it was cancelled, cancels
  // the tasks it still has.
  auto o = std::make_shared<Outcomes>();
  auto holder = [](std::shared_ptr<Outcomes> o) -> Task<int> {
    common::runtime::TaskSet<int> inner;
    inner.spawn(counted_sleep(o, 10s));
    inner.spawn(counted_sleep(o, 10s));
    auto all = co_await inner.join_in_order();
    co_return static_cast<int>(all.size());
  };
  EXPECT_THROW(common::runtime::block_on([](std::shared_ptr<Outcomes> o, auto holder) -> Task<std::vector<int>> {
                 common::runtime::TaskSet<int> outer;
                 outer.spawn(holder(o));
                 outer.spawn(fail_after(30ms));
                 co_return co_await outer.join_in_completion_order(common::runtime::OnFailure::CancelOthers);
               }(o, holder)),
               std::runtime_error);
  EXPECT_TRUE(reaches(o->cancelled, 2)) << o->cancelled.load();

  // A set dropped without a join cancels its tasks too.
  common::runtime::block_on([](std::shared_ptr<Outcomes> o) -> Task<int> {
    common::runtime::TaskSet<int> dropped;
    dropped.spawn(counted_sleep(o, 10s));
    co_await common::runtime::sleep_for(20ms);
    co_return 0;
  }(o));
  EXPECT_TRUE(reaches(o->cancelled, 3)) << o->cancelled.load();
  EXPECT_EQ(o->finished.load(), 0);
}

// A task past its limit is stopped at the wait it is in and nothing comes
// back; a task that ends first gives its value at once. The slow task would
// take a minute and the quick one's limit is a minute: each call has to end
// long before that, which no load on a test machine comes near, and the
// task given up on has been stopped by the time the call returns, not left
// running.
TEST(Runtime, WithTimeoutGivesTheValueOrNothing) {
  constexpr std::chrono::milliseconds kMinute = 60s;
  auto o = std::make_shared<Outcomes>();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(common::runtime::block_on(common::runtime::with_timeout(counted_sleep(o, kMinute), 50ms)), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kMinute / 2) << "the call waited for the task it gave up on";
  EXPECT_EQ(o->cancelled.load(), 1);
  EXPECT_EQ(o->finished.load(), 0);

  start = std::chrono::steady_clock::now();
  EXPECT_EQ(common::runtime::block_on(common::runtime::with_timeout(counted_sleep(o, 5ms), kMinute)), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kMinute / 2) << "the call waited for the limit";
  EXPECT_EQ(o->finished.load(), 1);
}

// A task that fails before its limit: its exception comes back as soon as it
// has failed, not nothing once the limit has passed.
TEST(Runtime, WithTimeoutRethrowsAFailureWhenItHappens) {
  constexpr std::chrono::milliseconds kMinute = 60s;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(common::runtime::block_on(common::runtime::with_timeout(fail_after(10ms), kMinute)), std::runtime_error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kMinute / 2) << "the call waited for the limit";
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

// Senders and a close racing: every value whose send() answered true is
// received before the end of the stream, and none after a close is accepted.
TEST(Runtime, ChannelKeepsEveryAcceptedValueWhenACloseRaces) {
  constexpr int kRounds = 300;
  constexpr int kSenders = 3;
  int lost_rounds = 0;
  long lost_values = 0;
  for (int round = 0; round < kRounds; ++round) {
    common::runtime::Channel<int> ch;
    std::atomic<long> accepted{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&] {
        while (ch.send(round)) ++accepted;
      });
    }
    // Closed while the senders are busy.
    while (accepted.load() < 20 * (round % 8 + 1)) std::this_thread::yield();
    ch.close();
    for (auto& t : senders) t.join();
    EXPECT_FALSE(ch.send(round));
    long received = 0;
    while (ch.try_receive()) ++received;
    if (received != accepted.load()) {
      ++lost_rounds;
      lost_values += accepted.load() - received;
    }
  }
  EXPECT_EQ(lost_rounds, 0) << lost_values << " accepted values never arrived";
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

// A blocking call's result that records when it is destroyed.
struct Payload {
  explicit Payload(std::shared_ptr<std::atomic<int>> d) : dropped(std::move(d)), text(4096, 'x') {}
  Payload(Payload&&) = default;
  ~Payload() {
    if (dropped) ++*dropped;
  }
  std::shared_ptr<std::atomic<int>> dropped;
  std::string text;  // on the heap, so a use after the drop shows under ASan
};

// What the blocking call saw, written on its thread.
struct Seen {
  std::atomic<bool> finished{false};
  std::atomic<bool> caller_gone_at_end{false};
  std::atomic<int> dropped{0};
};

using korvane_testing::wait_for_blocking_calls;

TEST(Runtime, TimeLimitAbandonsABlockingCallAndItsResultIsDroppedOnItsThread) {
  // The call ends with a value in one case and with an exception in the other;
  // either way the task resumes at the limit, long before the call ends.
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "throws" : "returns");
    auto seen = std::make_shared<Seen>();
    auto dropped = std::shared_ptr<std::atomic<int>>(seen, &seen->dropped);
    auto call = [seen, dropped, throws](common::runtime::Caller& caller) -> Payload {
      Payload value(dropped);
      std::this_thread::sleep_for(2s);
      seen->caller_gone_at_end = caller.gone();
      seen->finished = true;
      if (throws) throw std::runtime_error("late failure");
      return value;
    };
    auto task = [](decltype(call) fn) -> Task<std::size_t> {
      Payload p = co_await common::runtime::spawn_blocking(std::move(fn));
      co_return p.text.size();
    };
    const auto start = std::chrono::steady_clock::now();
    auto got = common::runtime::block_on(common::runtime::with_timeout(task(std::move(call)), 100ms));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(got, std::nullopt);
    EXPECT_FALSE(seen->finished.load()) << "the task waited for the blocking call";
    EXPECT_LT(waited, 1500ms);
    EXPECT_EQ(seen->dropped.load(), 0);

    ASSERT_TRUE(wait_for_blocking_calls(10s));
    EXPECT_TRUE(seen->finished.load());
    EXPECT_TRUE(seen->caller_gone_at_end.load());
    // The value (moved, never copied) was dropped exactly once.
    EXPECT_EQ(seen->dropped.load(), 1);
  }
}

TEST(Runtime, AnAbandonedBlockingCallNoLongerReachesItsTasksFrame) {
  // The call keeps calling back into a counter that lives in the awaiting
  // task's frame. Once the time limit has ended that task, no callback may
  // run (under ASan a late one is a use after free).
  struct Counts {
    std::atomic<int> ran{0};
    std::atomic<int> refused{0};
  };
  auto counts = std::make_shared<Counts>();
  auto task = [](std::shared_ptr<Counts> c) -> Task<int> {
    int in_frame = 0;
    auto run = common::runtime::spawn_blocking([c, frame = &in_frame](common::runtime::Caller& caller) {
      const auto until = std::chrono::steady_clock::now() + 1s;
      while (std::chrono::steady_clock::now() < until) {
        if (caller.while_waiting([&] { ++*frame; })) {
          ++c->ran;
        } else {
          ++c->refused;
        }
        std::this_thread::sleep_for(2ms);
      }
    });
    co_await std::move(run);
    co_return in_frame;
  };
  EXPECT_EQ(common::runtime::block_on(common::runtime::with_timeout(task(counts), 100ms)), std::nullopt);
  ASSERT_TRUE(wait_for_blocking_calls(10s));
  EXPECT_GT(counts->ran.load(), 0);
  EXPECT_GT(counts->refused.load(), 0);
}

TEST(Runtime, BlockingCallWithinItsLimitKeepsItsCaller) {
  auto got = common::runtime::block_on(common::runtime::with_timeout(
      []() -> Task<bool> {
        co_return co_await common::runtime::spawn_blocking([](common::runtime::Caller& caller) {
          std::this_thread::sleep_for(20ms);
          return !caller.gone();
        });
      }(),
      5s));
  EXPECT_EQ(got, std::optional<bool>(true));
}

TEST(Runtime, DescribeExceptionAndCatching) {
  struct Case {
    std::exception_ptr e;
    std::string text;
  };
  const std::vector<Case> cases{
      {std::make_exception_ptr(std::runtime_error("disk on fire")), "disk on fire"},
      {std::make_exception_ptr(std::out_of_range("index 7")), "index 7"},
      {std::make_exception_ptr(42), "unknown error"},
      {nullptr, "unknown error"},
  };
  for (const auto& c : cases) EXPECT_EQ(common::runtime::describe_exception(c.e), c.text);

  auto thrown = common::runtime::block_on(common::runtime::catching(fail(), "scan failed"));
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().message(), "scan failed: boom");

  auto value = common::runtime::block_on(common::runtime::catching(add_later(1, 2), "scan failed"));
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 3);

  // A task that gives a Result passes its own error through unchanged.
  auto own = common::runtime::block_on(common::runtime::catching(
      []() -> Task<common::Result<int>> { co_return common::Error("no agents"); }(), "scan failed"));
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().full(), "no agents");
}

}  // namespace

namespace {

using namespace std::chrono_literals;

// Awaits many short cancellable waits in a row, so that the wait it is in
// changes all the time while a cancellation may arrive from elsewhere.
Task<int> restless(std::shared_ptr<std::atomic<int>> steps) {
  for (;;) {
    common::runtime::Timer timer(co_await boost::asio::this_coro::executor, 0ms);
    co_await timer.async_wait(common::runtime::use_task);
    steps->fetch_add(1);
  }
}

TEST(Runtime, CancellationArrivingWhileATaskMovesBetweenWaitsIsSafe) {
  // Time limits and cancelled sets stop tasks at whatever wait they are in,
  // from whichever worker noticed it; hundreds of rounds on every worker.
  auto steps = std::make_shared<std::atomic<int>>(0);
  auto rounds = common::runtime::block_on([](std::shared_ptr<std::atomic<int>> counter) -> Task<int> {
    int ended = 0;
    for (int round = 0; round < 300; ++round) {
      common::runtime::TaskSet<std::optional<int>> set;
      for (int i = 0; i < 8; ++i) set.spawn(common::runtime::with_timeout(restless(counter), std::chrono::microseconds(50 * i)));
      auto limited = co_await set.join_in_order();
      ended += static_cast<int>(limited.size());

      common::runtime::TaskSet<int> cancelled;
      for (int i = 0; i < 8; ++i) cancelled.spawn(restless(counter));
      co_await common::runtime::sleep_for(std::chrono::microseconds(100 + round % 7 * 30));
      cancelled.cancel();
    }
    co_return ended;
  }(steps));
  EXPECT_EQ(rounds, 300 * 8);
  EXPECT_GT(steps->load(), 0);
}

}  // namespace
