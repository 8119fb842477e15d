// The one way this program starts child processes.
//
// Usage
//
//   using namespace common::process;
//
//   // Run to the end and capture both streams, with a time limit:
//   Command cmd("npm");                        // looked up on the PATH of the
//   cmd.args({"prefix", "-g"})                 // environment the child gets
//      .env(my_env)                            // (explicit map; without it the
//      .current_dir(dir);                      // program's own environment)
//   auto out = run(cmd, {.time_limit = std::chrono::seconds(6),
//                        .on_timeout = StopAction::Abandon});
//   if (!out) ...out.error().message()...      // could not start
//   if (out->timed_out) ...                    // no status; partial output kept
//   else if (out->status.success()) ...out->stdout_text...
//
//   // The same from a task of the runtime (the waiting happens on a thread
//   // of its own, never on a worker):
//   auto out = co_await run_async(cmd, options);
//
//   // Lines as they come (line feed and a carriage return before it removed;
//   // a last line without a line feed is delivered too):
//   RunOptions o;
//   o.on_line = [](Stream s, std::string_view line) { ... };   // reading thread
//
//   // Full control: start it, poll it, kill it.
//   auto child = spawn(cmd);                   // Result<Child>
//   child->try_wait();                         // non-blocking; keeps the status
//   child->kill();                             // SIGKILL to the whole group
//   child->signal_group(SIGTERM);              // any signal to the whole group
//   std::move(*child).abandon();               // no signal, reaped in background
//
// Output is kept with a bound: at most `max_output` bytes of each stream.
// By default a child that writes more on the stream of its answer (`answer`,
// standard output unless set) is ended there (its first lines are all a probe
// needs), while the other stream is read on and its rest dropped;
// `OnFull::KeepLast` reads on and keeps the last part instead. Lines handed to `on_line` are cut at `max_line` bytes, on a
// character boundary.
//
// This header is the entry: it gives the whole runner. Each idea has a
// header of its own (see process/README.md): how a child starts
// (process/spawn.hpp), a started child and its reaping (process/child.hpp),
// its exit status (process/exit_status.hpp), reading its streams
// (process/stream_reader.hpp), lines (process/line_splitter.hpp).
#pragma once

#include "process/child.hpp"
#include "process/deadline.hpp"
#include "process/exit_status.hpp"
#include "process/line_splitter.hpp"
#include "process/spawn.hpp"
#include "process/stream_reader.hpp"
#include "runtime/caller.hpp"
#include "runtime/cancel_token.hpp"
#include "runtime/task.hpp"
#include "support/result.hpp"
#include "support/unique_fd.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::process {

// What to start. Nothing is looked up or opened until spawn().
class Command {
 public:
  explicit Command(std::string program);

  Command& arg(std::string a);
  Command& args(const std::vector<std::string>& a);
  // The child's whole environment (nothing of the program's own is added).
  Command& env(EnvMap e);
  Command& current_dir(std::filesystem::path dir);
  Command& stdin_to(Stdio s);   // Null (default), Inherit; Pipe gives a writable end
  Command& stdout_to(Stdio s);  // Pipe (default), Null, Inherit
  Command& stderr_to(Stdio s);  // Pipe (default), Null, Inherit
  // Whether the exit clean-up ends the child (the default) or leaves it be.
  Command& ends_with_program(bool yes);
  // A child that must be let finish what it is writing when it is stopped (an
  // installer that puts the old copy back): wherever it is stopped (a run's
  // cancel or time limit, the child given up, the exit clean-up) its group is
  // told SIGTERM and killed only once `grace` has passed without its end.
  // Without it a stop kills at once.
  Command& stop_gracefully(std::chrono::milliseconds grace);
  // What to do once a stop had to kill the child (its grace passed, or it
  // had none): put back what it left half done. Called once, on the thread
  // of whoever stopped it, after the child's group was killed and (within a
  // while) reaped, and before that stopper returns.
  Command& after_kill(std::function<void()> put_back);

  const std::string& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return args_; }
  const std::optional<EnvMap>& environment() const { return env_; }
  const std::optional<std::filesystem::path>& directory() const { return dir_; }
  Stdio stdin_mode() const { return stdin_; }
  Stdio stdout_mode() const { return stdout_; }
  Stdio stderr_mode() const { return stderr_; }
  bool ended_with_program() const { return ends_with_program_; }
  const std::optional<std::chrono::milliseconds>& stop_grace() const { return stop_grace_; }
  const std::function<void()>& after_kill() const { return after_kill_; }

 private:
  std::string program_;
  std::vector<std::string> args_;
  std::optional<EnvMap> env_;
  std::optional<std::filesystem::path> dir_;
  Stdio stdin_ = Stdio::Null;
  Stdio stdout_ = Stdio::Pipe;
  Stdio stderr_ = Stdio::Pipe;
  bool ends_with_program_ = true;
  std::optional<std::chrono::milliseconds> stop_grace_;
  std::function<void()> after_kill_;
};

// What a run gives back: a child's status and output. The runs built on this
// one that turn a time limit or a cancel into an error give it back too, for
// a child that has ended; neither flag is set then.
struct Output {
  ExitStatus status;            // the wait status; raw -1 when timed out or cancelled
  std::string stdout_text;      // bytes as read (not decoded), at most `max_output` of each
  std::string stderr_text;
  bool timed_out = false;       // the time limit passed before the child ended
  bool cancelled = false;       // `cancel` was requested (or `caller` left) before the child ended
  bool truncated = false;       // a stream passed `max_output` (see OnFull)
};

// What a run does with a child it stops before the child has ended: at its
// time limit (`on_timeout`) or at a cancel (`on_cancel`).
enum class StopAction {
  Kill,     // stopped as its command says (Child::begin_stop): SIGKILL to the
            // process group, or, for a command with a stop grace, SIGTERM,
            // its output still read, and SIGKILL once the grace has passed
            // without its end; then reaped
  Abandon,  // leave it running (no signal); reaped in the background
};

struct RunOptions {
  // No limit when unset.
  std::optional<std::chrono::milliseconds> time_limit;
  StopAction on_timeout = StopAction::Kill;
  // After the child has ended, how long its pipes may stay open (held by
  // something it left behind) before reading stops.
  std::chrono::milliseconds drain_after_exit{1000};
  // Called with each complete line (on the reading thread), besides capture;
  // a last line without a line feed is handed on when the child has ended,
  // never after a time limit or a cancel stopped the run.
  std::function<void(Stream, std::string_view)> on_line;
  // Asked at least every `poll_interval` while the child runs; a request
  // ends the run (status raw -1, `cancelled` set) and the child is handled as
  // `on_cancel` says; the run returns once that is done (for a command with a
  // stop grace, once the child has ended or been killed after its grace).
  runtime::CancelToken cancel;
  std::chrono::milliseconds poll_interval{200};
  // The task on whose behalf a blocking call makes the run (see
  // runtime::spawn_blocking), or null: `on_line` reaches into that task only
  // while it waits, and once it has stopped waiting the run counts as
  // cancelled, as if `cancel` had been requested.
  runtime::Caller* caller = nullptr;
  StopAction on_cancel = StopAction::Kill;
  // The most bytes kept of each captured stream, and what happens past it.
  std::size_t max_output = kDefaultMaxOutput;
  OnFull on_full = OnFull::End;
  // The stream that carries the answer. With OnFull::End only its bound ends
  // the child; the other stream is read on past its bound and the rest of it
  // dropped, so a flood of warnings never costs the answer (nor ends a login
  // shell whose start-up files write a lot on standard error).
  Stream answer = Stream::Stdout;
  // Lines handed to `on_line` are cut to at most this many bytes, on a UTF-8
  // character boundary; the rest of a longer line is dropped.
  std::size_t max_line = kDefaultMaxLine;
  // Held until the child has been reaped (Child::hold_until_reaped), also
  // when the run returns before that.
  std::shared_ptr<void> hold_until_reaped;
};

// Starts the command and runs it to its end or its time limit, reading both
// piped streams. Blocks the calling thread; needs no worker of the runtime.
Result<Output> run(const Command& cmd, const RunOptions& options = {});

// The same for a child already started with piped output; `program` names it
// in error texts.
Result<Output> run_spawned(Child child, std::string_view program, const RunOptions& options = {});

// The same, awaited from a task; the blocking part runs on a thread of its
// own, with the task as its `caller`. A task that stops waiting cancels the
// run.
runtime::Task<Result<Output>> run_async(Command cmd, RunOptions options = {});
runtime::Task<Result<Output>> run_spawned_async(Child child, std::string program, RunOptions options = {});

}  // namespace common::process
