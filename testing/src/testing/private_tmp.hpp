// The frame of a test that needs a /tmp of its own (a small file system to
// fill, files at fixed places under /tmp), and a /run/user of its own (the
// runtime folders the system makes for users' logins: the program meets its
// other launches in /run/user/<uid>):
//
//   TEST(Suite, Name) {
//     if (!korvane_testing::in_private_tmp()) return;
//     ...the test itself, with /tmp and /run/user new, empty tmpfs...
//   }
#pragma once

#include "testing/namespaces.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvane_testing {

// True in the copy of the test program that runs the current test again in
// a mount namespace whose /tmp is a new tmpfs (mode 1777) and whose
// /run/user is another (mode 0755, owned by root; made first on a machine
// that has none, where root can): the caller goes on with the test there. False in the test program that started that copy, which has
// then recorded its outcome: a failure with its output, or a skip where
// such a namespace cannot be made.
inline bool in_private_tmp() {
  if (in_rerun()) return true;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string test = std::string(info->test_suite_name()) + "." + info->name();
  auto ns = rerun_in_namespaces(test, {"--mount", "--propagation", "private"},
                                "mount -t tmpfs none /tmp && chmod 1777 /tmp && "
                                "if [ -d /run/user ] || mkdir -p /run/user 2>/dev/null; then "
                                "mount -t tmpfs -o mode=0755 none /run/user; fi");
  if (!ns) {
    [] { GTEST_SKIP() << "no mount namespace with a /tmp of its own can be made here"; }();
    return false;
  }
  EXPECT_TRUE(ns->passed) << ns->output;
  return false;
}

}  // namespace korvane_testing
