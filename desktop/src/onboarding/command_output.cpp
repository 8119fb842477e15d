#include "onboarding/command_output.hpp"

#include "onboarding/detached_call.hpp"

#include <atomic>
#include <utility>

namespace korvane_desktop::onboarding {
namespace {

common::Result<CommandOutput> run_with_limit(common::process::Command command, std::chrono::milliseconds limit,
                                             const std::atomic<bool>& abort) {
  command.stdout_to(common::process::Stdio::Pipe).stderr_to(common::process::Stdio::Pipe);
  common::process::RunOptions options;
  options.time_limit = limit;
  options.on_timeout = common::process::OnTimeout::Kill;
  options.cancelled = [&abort] { return abort.load(); };
  options.on_cancel = common::process::OnTimeout::Abandon;
  options.poll_interval = std::chrono::milliseconds(50);
  KORVANE_TRY(common::process::Output out, common::process::run(command, options));
  if (out.cancelled) return common::Error("abandoned");
  if (out.timed_out) return common::Error("version check timed out");
  return CommandOutput{out.status, std::move(out.stdout_text), std::move(out.stderr_text)};
}

}  // namespace

common::runtime::Task<common::Result<CommandOutput>> command_output_with_timeout(common::process::Command command,
                                                                                 std::chrono::milliseconds limit) {
  std::function<common::Result<CommandOutput>(const std::atomic<bool>&)> work =
      [command = std::move(command), limit](const std::atomic<bool>& abort) {
        return run_with_limit(command, limit, abort);
      };
  auto output = co_await run_detached_blocking<CommandOutput>(std::move(work));
  co_return output;
}

}  // namespace korvane_desktop::onboarding
