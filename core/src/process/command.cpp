#include "process/command.hpp"

#include "process/registry.hpp"
#include "runtime/spawn_blocking.hpp"
#include "runtime/time_limit.hpp"
#include "support/files.hpp"
#include "support/unicode.hpp"

// Boost.Process v2 as shipped with Boost 1.81 leans on names its headers do
// not declare when std::filesystem is selected; supply them first.
#include <boost/optional.hpp>
#include <type_traits>
namespace boost::process::v2 {
using std::decay;
using std::is_convertible;
}  // namespace boost::process::v2
#include <boost/process/v2/process.hpp>

#include <boost/asio/posix/stream_descriptor.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

extern "C" char** environ;

namespace common::process {

namespace fs = std::filesystem;
namespace bp = boost::process::v2;
using Clock = std::chrono::steady_clock;
using Process = bp::basic_process<runtime::Executor>;

namespace {

// Milliseconds until `t` for poll(), rounded up, at least 0.
int ms_until(Clock::time_point t) {
  auto left = t - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 60'000 ? 60'000 : static_cast<int>(ms);
}


}  // namespace

// ---------------------------------------------------------------- basics

EnvMap current_env() {
  EnvMap env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.insert_or_assign(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

std::string_view stream_name(Stream s) { return s == Stream::Stdout ? "stdout" : "stderr"; }

bool ExitStatus::success() const { return raw >= 0 && WIFEXITED(raw) && WEXITSTATUS(raw) == 0; }

std::optional<int> ExitStatus::code() const {
  if (raw >= 0 && WIFEXITED(raw)) return WEXITSTATUS(raw);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (raw >= 0 && WIFSIGNALED(raw)) return WTERMSIG(raw);
  return std::nullopt;
}

std::string ExitStatus::describe() const {
  if (auto c = code()) return "exit status " + std::to_string(*c);
  if (auto s = signal()) return "signal " + std::to_string(*s);
  return "unknown status";
}

Command::Command(std::string program) : program_(std::move(program)) {}
Command& Command::arg(std::string a) { args_.push_back(std::move(a)); return *this; }
Command& Command::args(const std::vector<std::string>& a) {
  args_.insert(args_.end(), a.begin(), a.end());
  return *this;
}
Command& Command::env(EnvMap e) { env_ = std::move(e); return *this; }
Command& Command::current_dir(fs::path dir) { dir_ = std::move(dir); return *this; }
Command& Command::stdin_to(Stdio s) { stdin_ = s; return *this; }
Command& Command::stdout_to(Stdio s) { stdout_ = s; return *this; }
Command& Command::stderr_to(Stdio s) { stderr_ = s; return *this; }
Command& Command::ends_with_program(bool yes) { ends_with_program_ = yes; return *this; }

void LineSplitter::append(std::string_view part) {
  if (cut_) return;
  const std::size_t room = max_line_ - pending_.size();
  if (part.size() <= room) {
    pending_.append(part);
    return;
  }
  // One byte past the limit tells whether the cut splits a character.
  pending_.append(part.substr(0, room + 1));
  pending_.resize(unicode::truncate_utf8(pending_, max_line_).size());
  cut_ = true;
}

Result<fs::path> find_program(std::string_view name, const EnvMap* env) {
  if (name.empty()) return Error("empty program name");
  if (name.find('/') != std::string_view::npos) return fs::path(name);
  std::optional<std::string> path_value;
  if (env != nullptr) {
    if (auto it = env->find("PATH"); it != env->end()) path_value = it->second;
  } else if (const char* p = std::getenv("PATH")) {
    path_value = std::string(p);
  }
  if (path_value) {
    std::string_view rest(*path_value);
    while (true) {
      auto colon = rest.find(':');
      std::string_view entry = rest.substr(0, colon);
      if (!entry.empty() && entry.front() == '/') {
        fs::path candidate = fs::path(entry) / name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
          return candidate;
        }
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return Error(std::string(name) + ": program not found on PATH");
}

// ---------------------------------------------------------------- Child

// What every hold on one child shares. The exit status, the process handle
// and `held` are guarded by `mutex`: collecting the exit and signalling the
// group both happen under it, so a signal never reaches an id whose exit has
// been collected (and that the system may have given to someone else). The
// pipes belong to the Child that runs the process.
struct Child::State {
  State(int p, Process pr, UniqueFd fd, bool end_group)
      : pid(p), pidfd(std::move(fd)), end_group_on_exit(end_group), proc(std::move(pr)) {}

  const int pid;
  const UniqueFd pidfd;  // ours, for poll(); the handle keeps its own
  // Whether what the child leaves in its group is ended with it (every child
  // that ends with the program).
  const bool end_group_on_exit;

  std::mutex mutex;
  Process proc;
  std::optional<ExitStatus> status;
  std::vector<std::shared_ptr<void>> held;  // let go once the exit is collected

  UniqueFd in, out, err;

  // Collects the exit if the child has ended, without blocking.
  Result<std::optional<ExitStatus>> collect() {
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

  // Whether the child has ended, without collecting its exit.
  bool ended_unreaped() const {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno != EINTR) return false;
    }
    return info.si_pid == pid;
  }

  Result<void> signal_group(int sig) {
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

  void hold(std::shared_ptr<void> value) {
    {
      std::lock_guard lock(mutex);
      if (!status) {
        held.push_back(std::move(value));
        return;
      }
    }
    value.reset();  // collected already: let go at once, outside the lock
  }
};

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

}  // namespace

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
  (void)s_->signal_group(SIGKILL);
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
  auto deadline = Clock::now() + limit;
  while (true) {
    KORVANE_TRY(auto st, try_wait());
    if (st) return st;
    int timeout = ms_until(deadline);
    if (timeout == 0) return std::optional<ExitStatus>();
    pollfd p{exit_fd(), POLLIN, 0};
    if (p.fd < 0) {
      ::usleep(10'000);
      continue;
    }
    ::poll(&p, 1, timeout);
  }
}

Result<void> Child::signal_group(int sig) {
  if (!s_) return Error("no child process");
  return s_->signal_group(sig);
}

Result<void> Child::kill() { return signal_group(SIGKILL); }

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

// ---------------------------------------------------------------- spawn

namespace {

// RAII holders for the posix_spawn structures.
struct SpawnActions {
  posix_spawn_file_actions_t fa;
  SpawnActions() { posix_spawn_file_actions_init(&fa); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&fa); }
};
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

struct PipePair {
  UniqueFd read, write;
};

Result<PipePair> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error("creating a pipe: " + files::error_text(errno));
  return PipePair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace

// The child is started with posix_spawn rather than with the library's
// fork-based launcher: that launcher notifies the pool's I/O services of the
// fork inside the child, which takes their locks in a copy of a process whose
// other threads may hold them, and could hang the child before exec.
// posix_spawn runs no such code between fork and exec. The process handle,
// its exit check, waits and background reaping are the library's.
Result<Child> spawn(const Command& cmd) {
  const EnvMap* env = cmd.environment() ? &*cmd.environment() : nullptr;
  KORVANE_TRY(fs::path exe, find_program(cmd.program(), env));

  SpawnActions actions;
  SpawnAttr attr;
  PipePair in, out, err;
  auto* fa = &actions.fa;

  if (auto d = cmd.directory()) posix_spawn_file_actions_addchdir_np(fa, d->c_str());

  switch (cmd.stdin_mode()) {
    case Stdio::Null: posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0); break;
    case Stdio::Inherit: break;
    case Stdio::Pipe: {
      KORVANE_TRY(in, make_pipe());
      posix_spawn_file_actions_adddup2(fa, in.read.get(), 0);
      break;
    }
  }
  auto output = [&](Stdio mode, PipePair& pp, int target) -> Result<void> {
    switch (mode) {
      case Stdio::Null: posix_spawn_file_actions_addopen(fa, target, "/dev/null", O_WRONLY, 0); break;
      case Stdio::Inherit: break;
      case Stdio::Pipe: {
        KORVANE_TRY(pp, make_pipe());
        posix_spawn_file_actions_adddup2(fa, pp.write.get(), target);
        break;
      }
    }
    return ok();
  };
  KORVANE_TRY_VOID(output(cmd.stdout_mode(), out, 1));
  KORVANE_TRY_VOID(output(cmd.stderr_mode(), err, 2));
  posix_spawn_file_actions_addclosefrom_np(fa, 3);

  // Own session, empty signal mask, default dispositions (SIGPIPE above all:
  // an ignored SIGPIPE would be inherited across exec).
  sigset_t mask;
  sigemptyset(&mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2, SIGTTIN,
                  SIGTTOU, SIGTSTP, SIGXFSZ}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setsigmask(&attr.attr, &mask);
  posix_spawnattr_setsigdefault(&attr.attr, &defaults);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.program().c_str()));
  for (const auto& a : cmd.arguments()) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_strings;
  std::vector<char*> envp;
  char** envp_ptr = environ;
  if (env != nullptr) {
    env_strings.reserve(env->size());
    for (const auto& [k, v] : *env) env_strings.push_back(k + "=" + v);
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    envp_ptr = envp.data();
  }

  // Started and entered in the registry under one pass: the exit clean-up
  // either waits for this start and then finds the child, or comes first and
  // nothing starts.
  const auto registry = registry::ChildRegistry::global();
  auto pass = registry->admit_start();
  if (!pass) return Error("cannot run " + cmd.program() + ": the program is exiting");

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe.c_str(), fa, &attr.attr, argv.data(), envp_ptr);
  if (rc != 0) return Error("cannot run " + cmd.program() + ": " + files::error_text(rc));

  // The child's ends belong to the child only.
  in.read.reset();
  out.write.reset();
  err.write.reset();

  std::optional<Process> proc;
  try {
    proc.emplace(runtime::executor(), pid);
  } catch (const std::exception& e) {
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Error("cannot watch child process " + std::to_string(pid) + ": " + e.what());
  }
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  auto state = std::make_shared<Child::State>(pid, std::move(*proc), std::move(pidfd), cmd.ended_with_program());
  state->in = std::move(in.write);
  state->out = std::move(out.read);
  state->err = std::move(err.read);
  Child child(std::move(state));
  if (cmd.ended_with_program()) registry->track(child, exe.filename().string(), registry::ProcessKind::Tool);
  return child;
}

// ---------------------------------------------------------------- reading

namespace {

// What a reader keeps of its stream.
struct Capture {
  std::string* text = nullptr;  // nothing kept when null
  std::size_t max = kDefaultMaxOutput;
  OnFull on_full = OnFull::End;
  bool ends_run = true;         // End: whether passing `max` ends the run
  bool overflowed = false;      // more came than `max`

  void add(std::string_view chunk) {
    if (text == nullptr) return;
    if (on_full == OnFull::End) {
      if (overflowed) return;
      const std::size_t room = max - std::min(max, text->size());
      if (chunk.size() > room) {
        chunk = chunk.substr(0, room);
        overflowed = true;
      }
      text->append(chunk);
      return;
    }
    text->append(chunk);
    // Trimmed in steps of at least `max`, so each byte is moved about once.
    if (text->size() > 2 * max + 1) keep_last();
  }

  // KeepLast: only the last `max` bytes, from the start of a line in them.
  void keep_last() {
    if (text == nullptr || text->size() <= max) return;
    overflowed = true;
    std::size_t drop = text->size() - max;
    if (drop > 0 && (*text)[drop - 1] != '\n') {
      const auto lf = text->find('\n', drop);
      if (lf != std::string::npos) drop = lf + 1;
    }
    text->erase(0, drop);
  }

  // Reading must stop: End's bound has been passed on the answer's stream.
  // Past it, another stream is read on and what comes is dropped.
  bool full() const { return overflowed && on_full == OnFull::End && ends_run; }
};

// One piped stream being read and split into lines.
struct StreamReader {
  StreamReader(Stream s, UniqueFd f, std::size_t max_line, Capture c = {})
      : which(s), fd(std::move(f)), lines(max_line), capture(c) {}

  Stream which;
  UniqueFd fd;
  LineSplitter lines;
  Capture capture;

  template <class OnLine>
  void read_once(const OnLine& on_line) {
    std::array<char, 8192> buf;
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      end(on_line);
      return;
    }
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    capture.add(chunk);
    lines.feed(chunk, [&](std::string_view l) { on_line(which, l); });
  }
  template <class OnLine>
  void end(const OnLine& on_line) {
    lines.finish([&](std::string_view l) { on_line(which, l); });
    fd.reset();
  }
};

// Waits up to `timeout` ms (-1: no limit) for the open streams of `readers`
// and for `exit_fd` (when valid; it only wakes the wait), and reads once from
// each stream that is ready. False, with errno set, when poll() failed.
template <class OnLine>
bool poll_and_read(std::array<StreamReader, 2>& readers, int exit_fd, int timeout, const OnLine& on_line) {
  std::array<pollfd, 3> fds{};
  std::array<StreamReader*, 3> owners{};
  nfds_t n = 0;
  for (auto& r : readers) {
    if (!r.fd.valid()) continue;
    fds[n] = pollfd{r.fd.get(), POLLIN, 0};
    owners[n++] = &r;
  }
  if (exit_fd >= 0) {
    fds[n] = pollfd{exit_fd, POLLIN, 0};
    owners[n++] = nullptr;
  }
  const int rc = ::poll(fds.data(), n, timeout);
  if (rc < 0) return false;
  for (nfds_t i = 0; rc > 0 && i < n; ++i) {
    if (fds[i].revents != 0 && owners[i] != nullptr) owners[i]->read_once(on_line);
  }
  return true;
}

}  // namespace

bool read_lines(UniqueFd out, UniqueFd err, const std::function<void(Stream, std::string_view)>& on_line,
                const SharedDeadline& deadline) {
  std::array<StreamReader, 2> readers{StreamReader{Stream::Stdout, std::move(out), kDefaultMaxLine},
                                      StreamReader{Stream::Stderr, std::move(err), kDefaultMaxLine}};
  auto emit = [&](Stream s, std::string_view l) {
    if (on_line) on_line(s, l);
  };
  while (readers[0].fd.valid() || readers[1].fd.valid()) {
    int timeout = 50;
    if (auto d = deadline.get()) {
      int left = ms_until(*d);
      if (left == 0) {
        for (auto& r : readers) {
          if (r.fd.valid()) r.end(emit);
        }
        return false;
      }
      timeout = std::min(timeout, left);
    }
    if (!poll_and_read(readers, -1, timeout, emit) && errno != EINTR) break;
  }
  return true;
}

Result<Output> run(const Command& cmd, const RunOptions& options) {
  KORVANE_TRY(Child child, spawn(cmd));
  return run_spawned(std::move(child), cmd.program(), options);
}

namespace {

// How long a run waits for a child it has just killed to be reaped before
// it leaves the reaping to the background (a process stuck in the kernel).
constexpr std::chrono::milliseconds kReapAfterKill{2000};

// How long one poll of a run may wait: until `until` (none: -1), and while
// the child runs at most `poll_interval`, and at most 50 ms when its exit
// cannot be watched through a descriptor.
int poll_timeout(std::optional<Clock::time_point> until, bool running, bool exit_watched,
                 std::chrono::milliseconds poll_interval) {
  int timeout = until ? ms_until(*until) : -1;
  if (!running) return timeout;
  if (!exit_watched && (timeout < 0 || timeout > 50)) timeout = 50;
  const int poll_ms = static_cast<int>(poll_interval.count());
  if (timeout < 0 || timeout > poll_ms) timeout = poll_ms;
  return timeout;
}

// What becomes of a child whose run stopped before it ended: the options
// say it for a cancel and for the time limit; the answer's stream past its
// bound always ends it.
StopAction stop_action(const Output& result, const RunOptions& options) {
  if (result.cancelled) return options.on_cancel;
  if (result.timed_out) return options.on_timeout;
  return StopAction::Kill;
}

// Ends or gives up a child its run stopped. A killed child is waited for a
// while: its status when it was reaped in time; nullopt when it was
// abandoned, or is still not reaped (the Child's destructor then hands it to
// the background, with whatever it holds).
std::optional<ExitStatus> stop_child(Child& child, StopAction action) {
  if (action == StopAction::Abandon) {
    std::move(child).abandon();
    return std::nullopt;
  }
  (void)child.kill();
  auto reaped = child.wait_for(kReapAfterKill);
  if (reaped && *reaped) return **reaped;
  return std::nullopt;
}

}  // namespace

Result<Output> run_spawned(Child child, std::string_view program, const RunOptions& options) {
  Output result;
  if (options.hold_until_reaped) child.hold_until_reaped(options.hold_until_reaped);
  auto capture = [&](std::string* text, Stream s) {
    return Capture{text, options.max_output, options.on_full, s == options.answer};
  };
  std::array<StreamReader, 2> readers{
      StreamReader{Stream::Stdout, child.take_stdout(), options.max_line, capture(&result.stdout_text, Stream::Stdout)},
      StreamReader{Stream::Stderr, child.take_stderr(), options.max_line, capture(&result.stderr_text, Stream::Stderr)}};
  auto emit = [&](Stream s, std::string_view l) {
    if (!options.on_line) return;
    if (options.caller != nullptr) {
      options.caller->while_waiting([&] { options.on_line(s, l); });
    } else {
      options.on_line(s, l);
    }
  };
  auto stop_asked = [&] { return options.cancel.requested() || (options.caller != nullptr && options.caller->gone()); };
  const auto start = Clock::now();
  std::optional<Clock::time_point> limit;
  if (options.time_limit) limit = start + *options.time_limit;
  std::optional<Clock::time_point> drain_until;
  std::optional<ExitStatus> status;

  while (true) {
    // The answer's stream past its bound ends the run at once.
    if (readers[0].capture.full() || readers[1].capture.full()) {
      result.truncated = true;
      break;
    }
    // While the child runs: the cancel check, then the time limit, then its
    // exit.
    if (!status && stop_asked()) {
      result.cancelled = true;
      break;
    }
    if (!status && limit && Clock::now() >= *limit) {
      result.timed_out = true;
      break;
    }
    if (!status) {
      KORVANE_TRY(auto st, child.try_wait());
      if (st) {
        status = *st;
        drain_until = Clock::now() + options.drain_after_exit;
      }
    }
    bool streams_open = readers[0].fd.valid() || readers[1].fd.valid();
    if (status && !streams_open) break;

    // Ended, but something it left behind holds the pipes.
    if (status && Clock::now() >= *drain_until) break;
    std::optional<Clock::time_point> until = status ? drain_until : limit;

    const int exit_fd = status ? -1 : child.exit_fd();
    const int timeout = poll_timeout(until, !status, child.exit_fd() >= 0, options.poll_interval);
    if (!poll_and_read(readers, exit_fd, timeout, emit)) {
      if (errno == EINTR) continue;
      return Error("waiting for " + std::string(program) + ": " + files::error_text(errno));
    }
  }
  const bool stopped = result.timed_out || result.cancelled || result.truncated;
  // The child is dealt with while its pipes are still open, so that it ends
  // by our signal rather than by a broken pipe.
  if (stopped && !status) {
    auto reaped = stop_child(child, stop_action(result, options));
    // A run stopped by its time limit or a cancel reports no status.
    if (!result.timed_out && !result.cancelled) status = reaped;
  }
  // A run stopped by its time limit, a cancel or its bound hands on nothing
  // more: an unfinished last line stays in the captured bytes only.
  for (auto& r : readers) {
    r.capture.keep_last();
    if (r.capture.overflowed) result.truncated = true;
    if (!r.fd.valid()) continue;
    if (stopped) {
      r.fd.reset();
    } else {
      r.end(emit);
    }
  }

  if (result.timed_out || result.cancelled) return result;
  if (status) result.status = *status;
  return result;
}

runtime::Task<Result<Output>> run_async(Command cmd, RunOptions options) {
  auto job = [cmd = std::move(cmd), options = std::move(options)](runtime::Caller& caller) mutable {
    options.caller = &caller;
    return run(cmd, options);
  };
  auto result = co_await runtime::spawn_blocking(std::move(job));
  co_return result;
}

runtime::Task<Result<Output>> run_spawned_async(Child child, std::string program, RunOptions options) {
  auto job = [child = std::move(child), program = std::move(program),
              options = std::move(options)](runtime::Caller& caller) mutable {
    options.caller = &caller;
    return run_spawned(std::move(child), program, options);
  };
  auto result = co_await runtime::spawn_blocking(std::move(job));
  co_return result;
}

}  // namespace common::process
