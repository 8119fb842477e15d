#include "process/child_state.hpp"

#include "process/deadline.hpp"
#include "runtime/time_limit.hpp"
#include "support/files.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace common::process {

namespace bp = boost::process::v2;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- State

Result<std::optional<ExitStatus>> Child::State::collect() {
  std::vector<std::shared_ptr<void>> released;  // let go outside the lock
  std::optional<ExitStatus> ended;
  std::optional<std::string> failure;
  {
    std::lock_guard lock(mutex);
    if (status) return status;
    if (end_group_on_exit && ended_unreaped()) {
      // Until it is reaped its id, and so its group's id, is still ours:
      // whatever it left running in its group (a background job, a
      // process holding its pipes) is ended before its exit is collected,
      // and so before it leaves the registry.
      if (pid >= 2 && pid != ::getpgrp()) ::kill(-pid, SIGKILL);
    }
    bp::error_code ec;
    const bool running = proc.running(ec);
    if (!ec && running) return std::optional<ExitStatus>();
    // Ended, or no longer ours to wait for: either way its id is not
    // signalled again.
    status = ExitStatus{ec ? -1 : proc.native_exit_code()};
    proc.detach();
    released.swap(held);
    if (ec) failure = "checking child process " + std::to_string(pid) + ": " + ec.message();
    ended = status;
  }
  if (failure) return Error(*failure);
  return ended;
}

bool Child::State::ended_unreaped() const {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return false;
  }
  return info.si_pid == pid;
}

Result<void> Child::State::signal_group(int sig) {
  std::lock_guard lock(mutex);
  // Once the child is reaped its id is free and may already name another
  // process or group: it is never signalled again. Nor is a group id below
  // 2 or our own.
  if (status || pid < 2 || pid == ::getpgrp()) {
    return Error(files::error_text(ESRCH)).context("signalling process group " + std::to_string(pid));
  }
  if (::kill(-pid, sig) != 0) {
    return Error(files::error_text(errno)).context("signalling process group " + std::to_string(pid));
  }
  return ok();
}

Result<std::optional<ExitStatus>> Child::State::wait_until(Clock::time_point deadline) {
  while (true) {
    KORVANE_TRY(auto st, collect());
    if (st) return st;
    const int timeout = ms_until(deadline);
    if (timeout == 0) return std::optional<ExitStatus>();
    // The descriptor stays readable once the child has ended, whoever
    // collects its exit.
    pollfd p{pidfd.get(), POLLIN, 0};
    if (p.fd < 0) {
      ::usleep(10'000);
      continue;
    }
    ::poll(&p, 1, timeout);
  }
}

namespace {
// How long the stop routine waits for a child it has just killed to be
// reaped before it leaves the reaping to the background (a process stuck in
// the kernel).
constexpr std::chrono::milliseconds kReapAfterKill{2000};
}  // namespace

Result<Clock::time_point> Child::State::begin_stop() {
  const auto now = Clock::now();
  if (!stop_grace) {
    KORVANE_TRY_VOID(signal_group(SIGKILL));
    killed.store(true);
    return now;
  }
  KORVANE_TRY_VOID(signal_group(SIGTERM));
  return now + *stop_grace;
}

StopEnd Child::State::end_stop(Clock::time_point until, const std::function<void(int)>& wait) {
  StopEnd out;
  while (true) {
    auto st = collect();
    if (!st) break;
    if (*st) {
      out.status = **st;
      break;
    }
    const int timeout = ms_until(until);
    if (timeout == 0) break;
    if (wait) {
      wait(timeout);
    } else {
      pollfd p{pidfd.get(), POLLIN, 0};
      if (p.fd < 0) {
        ::usleep(10'000);
      } else {
        ::poll(&p, 1, timeout);
      }
    }
  }
  if (!out.status) {
    if (signal_group(SIGKILL)) {
      out.killed = true;
      killed.store(true);
    }
    auto reaped = wait_until(Clock::now() + kReapAfterKill);
    if (reaped && *reaped) out.status = **reaped;
  }
  // Whoever killed it, what it left half done is put back before any
  // stopper returns.
  if (killed.load() && after_kill) std::call_once(after_kill_once, after_kill);
  return out;
}

void Child::State::hold(std::shared_ptr<void> value) {
  {
    std::lock_guard lock(mutex);
    if (!status) {
      held.push_back(std::move(value));
      return;
    }
  }
  value.reset();  // collected already: let go at once, outside the lock
}

// ---------------------------------------------------------------- reaping

namespace {

using StatePtr = std::shared_ptr<Child::State>;
using ExitWatch = boost::asio::posix::basic_stream_descriptor<runtime::Executor>;

// Looks again every 50 ms until the child has ended (no process descriptor).
void poll_until_reaped(StatePtr s) {
  auto timer = std::make_shared<runtime::Timer>(runtime::executor(), std::chrono::milliseconds(50));
  timer->async_wait([timer, s](bp::error_code) {
    auto st = s->collect();
    if (st && !*st) poll_until_reaped(s);
  });
}

void watch_until_reaped(std::shared_ptr<ExitWatch> watch, StatePtr s) {
  watch->async_wait(ExitWatch::wait_read, [watch, s](bp::error_code ec) {
    auto st = s->collect();
    if (!st || *st) return;
    if (ec) {
      poll_until_reaped(s);
    } else {
      watch_until_reaped(watch, s);
    }
  });
}

// Hands a child that may still run to the runtime, which collects its exit
// when it ends (and lets go of what it holds then). Nothing waits here.
void reap_in_background(StatePtr s) {
  auto st = s->collect();
  if (!st || *st) return;
  const int fd = s->pidfd.valid() ? ::fcntl(s->pidfd.get(), F_DUPFD_CLOEXEC, 0) : -1;
  if (fd < 0) {
    poll_until_reaped(std::move(s));
    return;
  }
  try {
    watch_until_reaped(std::make_shared<ExitWatch>(runtime::executor(), fd), std::move(s));
  } catch (const std::exception&) {
    ::close(fd);
    poll_until_reaped(std::move(s));
  }
}

// A child whose command asked for a stop grace, given up while it runs: the
// stop routine's second half runs once the grace has passed; reaped in the
// background either way.
void stop_in_background(StatePtr s, Clock::time_point until) {
  try {
    auto timer = std::make_shared<runtime::Timer>(runtime::executor(), until);
    timer->async_wait([timer, s](bp::error_code) { (void)s->end_stop(Clock::now(), {}); });
  } catch (const std::exception&) {
    (void)s->end_stop(Clock::now(), {});
  }
  reap_in_background(std::move(s));
}

}  // namespace

// ---------------------------------------------------------------- Child

Child::Child(std::shared_ptr<State> s) : s_(std::move(s)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    Child old(std::move(*this));
    s_ = std::move(o.s_);
  }
  return *this;
}

Child::~Child() {
  if (!s_) return;
  s_->in.reset();
  s_->out.reset();
  s_->err.reset();
  auto st = s_->collect();
  if (!st || *st) return;
  auto until = s_->begin_stop();
  if (until && s_->stop_grace) {
    stop_in_background(std::move(s_), *until);
    return;
  }
  reap_in_background(std::move(s_));
}

int Child::id() const { return s_ ? s_->pid : -1; }

std::optional<int> Child::pid() const { return handle().pid(); }

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (!s_) return Error("no child process");
  return s_->collect();
}

Result<ExitStatus> Child::wait() {
  if (!s_) return Error("no child process");
  while (true) {
    KORVANE_TRY(auto st, s_->collect());
    if (st) return *st;
    // Blocks without the lock: a signal from another thread still gets in.
    pollfd p{s_->pidfd.get(), POLLIN, 0};
    if (p.fd < 0) {
      ::usleep(10'000);
    } else if (::poll(&p, 1, -1) < 0 && errno != EINTR) {
      return Error("waiting for child process " + std::to_string(s_->pid) + ": " + files::error_text(errno));
    }
  }
}

Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds limit) {
  if (!s_) return Error("no child process");
  return s_->wait_until(Clock::now() + limit);
}

Result<void> Child::signal_group(int sig) {
  if (!s_) return Error("no child process");
  return s_->signal_group(sig);
}

Result<void> Child::kill() { return signal_group(SIGKILL); }

std::optional<std::chrono::milliseconds> Child::stop_grace() const { return s_ ? s_->stop_grace : std::nullopt; }

Result<Clock::time_point> Child::begin_stop() {
  if (!s_) return Error("no child process");
  return s_->begin_stop();
}

StopEnd Child::end_stop(Clock::time_point until, const std::function<void(int)>& wait) {
  if (!s_) return {};
  return s_->end_stop(until, wait);
}

void Child::abandon() && {
  if (!s_) return;
  auto s = std::move(s_);
  s->in.reset();
  s->out.reset();
  s->err.reset();
  reap_in_background(std::move(s));
}

UniqueFd Child::take_stdin() { return s_ ? std::move(s_->in) : UniqueFd(); }
UniqueFd Child::take_stdout() { return s_ ? std::move(s_->out) : UniqueFd(); }
UniqueFd Child::take_stderr() { return s_ ? std::move(s_->err) : UniqueFd(); }

int Child::exit_fd() const {
  if (!s_) return -1;
  {
    std::lock_guard lock(s_->mutex);
    if (s_->status) return -1;
  }
  return s_->pidfd.get();
}

ChildHandle Child::handle() const { return ChildHandle(*this); }

void Child::hold_until_reaped(std::shared_ptr<void> value) {
  if (s_ && value) s_->hold(std::move(value));
}

ChildHandle::ChildHandle(Child&& owned) {
  state_ = owned.s_;
  if (state_) owned_ = std::make_shared<Child>(std::move(owned));
}

std::optional<int> ChildHandle::pid() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  if (state_->status) return std::nullopt;
  return state_->pid;
}

Result<void> ChildHandle::kill() const { return signal_group(SIGKILL); }

Result<void> ChildHandle::signal_group(int sig) const {
  if (!state_) return Error("no child process");
  return state_->signal_group(sig);
}

std::optional<std::chrono::milliseconds> ChildHandle::stop_grace() const {
  return state_ ? state_->stop_grace : std::nullopt;
}

Result<Clock::time_point> ChildHandle::begin_stop() const {
  if (!state_) return Error("no child process");
  return state_->begin_stop();
}

StopEnd ChildHandle::end_stop(Clock::time_point until) const {
  if (!state_) return {};
  return state_->end_stop(until, {});
}

Result<std::optional<ExitStatus>> ChildHandle::wait_for(std::chrono::milliseconds limit) const {
  if (!state_) return Error("no child process");
  return state_->wait_until(Clock::now() + limit);
}

}  // namespace common::process
