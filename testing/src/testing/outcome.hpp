// Checks on a Result for tables of cases: `EXPECT_TRUE(outcome_is(r, c.error))`
// where the case's `error` is nullptr for "reads" or a text that the fault's
// full chain ("outer: inner") must contain.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/result.hpp"

namespace korvane_testing {

template <class T>
::testing::AssertionResult outcome_is(const common::Result<T>& r, const char* error) {
  if (error == nullptr) {
    if (r) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "failed with: " << r.error().full();
  }
  if (r) return ::testing::AssertionFailure() << "succeeded; expected a fault containing: " << error;
  if (r.error().full().find(error) != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "fault: " << r.error().full() << "\nexpected it to contain: " << error;
}

}  // namespace korvane_testing
