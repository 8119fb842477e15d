#include "onboarding/command_output.hpp"

#include "onboarding/detached_call.hpp"
#include "support/files.hpp"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace korvane_desktop::onboarding {
namespace {

using common::process::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr auto kPollInterval = std::chrono::milliseconds(50);

// Reads what is available on `fd` into `into`; closes `fd` at its end.
common::Result<void> read_available(UniqueFd& fd, std::string& into) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      return common::ok();
    }
    if (n == 0) {
      fd.reset();
      return common::ok();
    }
    if (errno == EINTR) continue;
    return common::Error(common::files::error_text(errno));
  }
}

common::Result<CommandOutput> run_with_limit(common::process::Command command, std::chrono::milliseconds limit,
                                             const std::atomic<bool>& abort) {
  command.stdout_to(common::process::Stdio::Pipe).stderr_to(common::process::Stdio::Pipe);
  KORVANE_TRY(common::process::Child child, common::process::spawn(command));
  UniqueFd out = child.take_stdout();
  if (!out.valid()) return common::Error("stdout was not captured");
  UniqueFd err = child.take_stderr();
  if (!err.valid()) return common::Error("stderr was not captured");

  const auto start = Clock::now();
  CommandOutput result;
  std::optional<common::process::ExitStatus> status;
  for (;;) {
    if (abort.load()) {
      std::move(child).abandon();
      return common::Error("abandoned");
    }
    if (!status) {
      if (Clock::now() - start >= limit) {
        if (child.kill()) (void)child.wait();
        return common::Error("version check timed out");
      }
      KORVANE_TRY(auto ended, child.try_wait());
      status = ended;
    }
    if (status && !out.valid() && !err.valid()) break;

    std::array<pollfd, 2> fds{};
    std::array<std::pair<UniqueFd*, std::string*>, 2> owners{};
    nfds_t n = 0;
    if (out.valid()) {
      fds[n] = pollfd{out.get(), POLLIN, 0};
      owners[n++] = {&out, &result.stdout_bytes};
    }
    if (err.valid()) {
      fds[n] = pollfd{err.get(), POLLIN, 0};
      owners[n++] = {&err, &result.stderr_bytes};
    }
    const int rc = ::poll(fds.data(), n, static_cast<int>(kPollInterval.count()));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return common::Error(common::files::error_text(errno));
    }
    for (nfds_t i = 0; rc > 0 && i < n; ++i) {
      if (fds[i].revents == 0) continue;
      KORVANE_TRY_VOID(read_available(*owners[i].first, *owners[i].second));
    }
  }
  result.status = *status;
  return result;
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
