/*
 * Checks that a TempDir removes its folder, including a script written under it, and that a
 * ScopedEnv leaves its variable unset once both go out of scope.
 */
#include "testing/fixtures.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(Fixtures, TempDirAndScopedEnvCleanUpAfterThemselves) {
  std::filesystem::path kept;
  {
    korvane_testing::TempDir dir;
    kept = dir.path();
    auto tool = korvane_testing::write_script(dir.path() / "bin", "fake", "echo hi");
    EXPECT_TRUE(std::filesystem::exists(tool));
    korvane_testing::ScopedEnv env("KORVANE_FIXTURE_TEST", "1");
    EXPECT_STREQ(std::getenv("KORVANE_FIXTURE_TEST"), "1");
  }
  // kept holds a copy of the path, so it can still be checked after dir has been destroyed.
  EXPECT_FALSE(std::filesystem::exists(kept));
  EXPECT_EQ(std::getenv("KORVANE_FIXTURE_TEST"), nullptr);
}

}  // namespace
