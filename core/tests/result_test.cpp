#include "support/result.hpp"

#include <gtest/gtest.h>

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

TEST(Result, VoidResultCarriesOnlySuccessOrError) {
  common::Result<void> fine;
  EXPECT_TRUE(fine);
  common::Result<void> failed = common::Error("boom");
  EXPECT_FALSE(failed);
  EXPECT_EQ(std::move(failed).context("outer").error().full(), "outer: boom");
}

}  // namespace
