#include "support/result.hpp"

#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

common::Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return common::Error("not a digit");
  return c - '0';
}

common::Result<int> sum_digits(std::string_view s) {
  int total = 0;
  for (char c : s) {
    KORVANE_TRY(int d, parse_digit(c).context("reading digits"));
    total += d;
  }
  return total;
}

TEST(Result, PropagatesTheErrorWithItsContextChain) {
  auto good = sum_digits("123");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 6);

  auto bad = sum_digits("1x");
  ASSERT_FALSE(bad);
  auto err = std::move(bad).context("parsing input").error();
  EXPECT_EQ(err.message(), "parsing input");
  EXPECT_EQ(err.root(), "not a digit");
  EXPECT_EQ(err.full(), "parsing input: reading digits: not a digit");
  EXPECT_EQ(err.chain(), (std::vector<std::string>{"parsing input", "reading digits", "not a digit"}));
}

common::runtime::Task<common::Result<int>> digit_later(char c) {
  co_await common::runtime::sleep_for(std::chrono::milliseconds(1));
  co_return parse_digit(c).context("reading digits");
}

common::Result<void> not_seven(int d) {
  if (d == 7) return common::Error("seven is refused");
  return common::ok();
}

// The coroutine form: stops at the first error, after which nothing more is
// awaited or checked.
common::runtime::Task<common::Result<int>> sum_digits_later(std::string s, std::shared_ptr<int> awaited) {
  int total = 0;
  for (char c : s) {
    ++*awaited;
    KORVANE_CO_TRY(int d, co_await digit_later(c));
    KORVANE_CO_TRY_VOID(not_seven(d));
    total += d;
  }
  co_return total;
}

TEST(Result, CoroutineTryStopsAtTheFirstError) {
  struct Case {
    std::string input;
    std::optional<int> sum;
    std::string error;
    int awaited;
  };
  const std::vector<Case> cases{
      {"123", 6, "", 3},
      {"1x3", std::nullopt, "reading digits: not a digit", 2},
      {"172", std::nullopt, "seven is refused", 2},
      {"", 0, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto awaited = std::make_shared<int>(0);
    auto got = common::runtime::block_on(sum_digits_later(c.input, awaited));
    EXPECT_EQ(*awaited, c.awaited);
    if (c.sum) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.sum);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().full(), c.error);
    }
  }
}

TEST(Result, VoidResultCarriesOnlySuccessOrError) {
  common::Result<void> fine;
  EXPECT_TRUE(fine);
  common::Result<void> failed = common::Error("boom");
  EXPECT_FALSE(failed);
  EXPECT_EQ(std::move(failed).context("outer").error().full(), "outer: boom");
}

}  // namespace
