#include "onboarding/command_output.hpp"
#include "runtime/spawn_blocking.hpp"

#include <utility>

namespace korvane_desktop::onboarding {
namespace {

common::Result<common::process::Output> run_with_limit(common::process::Command command,
                                                       std::chrono::milliseconds limit,
                                                       common::runtime::Caller& caller) {
  command.stdout_to(common::process::Stdio::Pipe).stderr_to(common::process::Stdio::Pipe);
  common::process::RunOptions options;
  options.time_limit = limit;
  options.on_timeout = common::process::StopAction::Kill;
  // Given up by its task: the child is left to end on its own (and reaped).
  options.on_cancel = common::process::StopAction::Abandon;
  options.poll_interval = std::chrono::milliseconds(50);
  options.caller = &caller;
  KORVANE_TRY(common::process::Output out, common::process::run(command, options));
  if (out.cancelled) return common::Error("abandoned");
  if (out.timed_out) return common::Error("version check timed out");
  return out;
}

}  // namespace

common::runtime::Task<common::Result<common::process::Output>> command_output_with_timeout(
    common::process::Command command, std::chrono::milliseconds limit) {
  return common::runtime::spawn_blocking([command = std::move(command), limit](common::runtime::Caller& caller) {
    return run_with_limit(command, limit, caller);
  });
}

}  // namespace korvane_desktop::onboarding
