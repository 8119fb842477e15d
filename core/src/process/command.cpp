#include "process/command.hpp"

#include "runtime/spawn_blocking.hpp"
#include "support/files.hpp"

#include <signal.h>

#include <cerrno>
#include <string>

namespace common::process {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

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
Command& Command::stop_gracefully(std::chrono::milliseconds grace) { stop_grace_ = grace; return *this; }
Command& Command::after_kill(std::function<void()> put_back) {
  after_kill_ = std::move(put_back);
  return *this;
}

// ---------------------------------------------------------------- running

Result<Output> run(const Command& cmd, const RunOptions& options) {
  KORVANE_TRY(Child child, spawn(cmd));
  return run_spawned(std::move(child), cmd.program(), options);
}

namespace {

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

// Ends or gives up a child its run stopped, by the one stop routine: its
// streams are read on meanwhile (what passes their bounds dropped, no line
// handed on), so that it never blocks on a full pipe while it puts things
// back. Its status when it was reaped in time; nullopt when it was
// abandoned, or is still not reaped (the Child's destructor then hands it to
// the background, with whatever it holds).
std::optional<ExitStatus> stop_child(Child& child, StopAction action, std::array<StreamReader, 2>& readers,
                                     std::chrono::milliseconds poll_interval) {
  if (action == StopAction::Abandon) {
    std::move(child).abandon();
    return std::nullopt;
  }
  auto until = child.begin_stop();
  if (!until) return std::nullopt;
  const auto drop = [](Stream, std::string_view) {};
  bool readable = true;
  const auto read_on = [&](int at_most) {
    const int timeout = poll_timeout(Clock::now() + std::chrono::milliseconds(at_most), true, child.exit_fd() >= 0,
                                     poll_interval);
    if (readable && poll_and_read(readers, child.exit_fd(), timeout, drop)) return;
    if (readable && errno == EINTR) return;
    // The streams cannot be watched: wait for the end alone.
    readable = false;
    (void)child.wait_for(std::chrono::milliseconds(timeout));
  };
  return child.end_stop(*until, read_on).status;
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
    auto reaped = stop_child(child, stop_action(result, options), readers, options.poll_interval);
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
