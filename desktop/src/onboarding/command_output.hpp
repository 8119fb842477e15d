// Runs a child process to its end under a time limit and captures both of its
// output streams as bytes.
#pragma once

#include "process/command.hpp"
#include "runtime/task.hpp"
#include "support/result.hpp"

#include <chrono>

namespace korvane_desktop::onboarding {

// Standard output and standard error are piped; standard input stays as the
// command has it. Once `limit` has passed the process group is killed
// (SIGKILL) and reaped, and the call fails with "version check timed out".
// Output still arriving after the process has ended is read for at most a
// second. A start failure fails with the system's text.
//
// When the awaiting task is cancelled (an outer time limit, a failed sibling
// task), the process is abandoned instead: it is not signalled, runs to its
// end on its own and is reaped then.
common::runtime::Task<common::Result<common::process::Output>> command_output_with_timeout(
    common::process::Command command, std::chrono::milliseconds limit);

}  // namespace korvane_desktop::onboarding
