// Helpers for tests that put fake tools in a bin folder: an environment whose
// PATH starts there, and waiting for a process to be gone (reaped).
#pragma once

#include "process/command.hpp"
#include "runtime/runtime.hpp"
#include "testing/fixtures.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace korvane_test_support {

// PATH = bin, then the system folders the fake scripts need (sh, sleep, cat).
inline common::process::EnvMap env_with_bin(const std::filesystem::path& bin) {
  return {{"PATH", bin.string() + ":/usr/bin:/bin"}, {"LC_ALL", "C"}};
}

// True once no process with this id exists at all, zombies included, within
// `limit`: an abandoned child must still be reaped.
inline bool wait_until_reaped(int pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (!std::filesystem::exists("/proc/" + std::to_string(pid))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

using korvane_testing::wait_for_blocking_calls;

}  // namespace korvane_test_support
