// What every hold on one child shares, for the files that start children and
// watch them (process/spawn.cpp, process/child.cpp); the rest of the program
// sees only Child and ChildHandle.
#pragma once

#include "process/child.hpp"
#include "runtime/task.hpp"

// Boost.Process v2 as shipped with Boost 1.81 leans on names its headers do
// not declare when std::filesystem is selected; supply them first.
#include <boost/optional.hpp>
#include <type_traits>
namespace boost::process::v2 {
using std::decay;
using std::is_convertible;
}  // namespace boost::process::v2
#include <boost/process/v2/process.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace common::process {

// The library's handle on a child process, on the runtime's pool.
using Process = boost::process::v2::basic_process<runtime::Executor>;

// The exit status, the process handle and `held` are guarded by `mutex`:
// collecting the exit and signalling the group both happen under it, so a
// signal never reaches an id whose exit has been collected (and that the
// system may have given to someone else). The pipes belong to the Child that
// runs the process.
struct Child::State {
  State(int p, Process pr, UniqueFd fd, bool end_group, std::optional<std::chrono::milliseconds> grace,
        std::function<void()> killed)
      : pid(p),
        pidfd(std::move(fd)),
        end_group_on_exit(end_group),
        stop_grace(grace),
        after_kill(std::move(killed)),
        proc(std::move(pr)) {}

  const int pid;
  const UniqueFd pidfd;  // ours, for poll(); the handle keeps its own
  // Whether what the child leaves in its group is ended with it (every child
  // that ends with the program).
  const bool end_group_on_exit;
  // SIGTERM first, SIGKILL after this (Command::stop_gracefully).
  const std::optional<std::chrono::milliseconds> stop_grace;
  // Run once the stop routine has had to kill the child (Command::after_kill).
  const std::function<void()> after_kill;
  std::atomic<bool> killed{false};
  std::once_flag after_kill_once;

  std::mutex mutex;
  Process proc;
  std::optional<ExitStatus> status;
  std::vector<std::shared_ptr<void>> held;  // let go once the exit is collected

  UniqueFd in, out, err;

  // Collects the exit if the child has ended, without blocking.
  Result<std::optional<ExitStatus>> collect();
  // Whether the child has ended, without collecting its exit.
  bool ended_unreaped() const;
  Result<void> signal_group(int sig);
  // Until the exit is collected or `deadline` passes (nullopt then).
  Result<std::optional<ExitStatus>> wait_until(std::chrono::steady_clock::time_point deadline);
  void hold(std::shared_ptr<void> value);

  // The one stop routine, for a cancel or time limit of a run, a child given
  // up while it runs and the exit clean-up alike (Child::begin_stop,
  // Child::end_stop say what each half does).
  Result<std::chrono::steady_clock::time_point> begin_stop();
  StopEnd end_stop(std::chrono::steady_clock::time_point until, const std::function<void(int)>& wait);
};

}  // namespace common::process
