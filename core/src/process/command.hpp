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
//   std::move(*child).abandon();               // no signal, reaped in background
//
// Output is kept with a bound: at most `max_output` bytes of each stream.
// By default a child that writes more on the stream of its answer (`answer`,
// standard output unless set) is ended there (its first lines are all a probe
// needs), while the other stream is read on and its rest dropped;
// `OnFull::KeepLast` reads on and keeps the last part instead. Lines handed to `on_line` are cut at `max_line` bytes, on a
// character boundary.
//
// Every child ends with the program: spawn() puts it in the process registry
// (process/registry.hpp) until its exit is collected, and the exit clean-up
// ends the group of whatever is still there. When such a child ends by
// itself, whatever it left running in its process group (a background job,
// a process holding its pipes) is ended too, before its exit is collected
// (the group's id is still ours until then). A process that leaves the group
// on purpose (setsid) is out of reach. `ends_with_program(false)` leaves a
// child out of both (the URL opener: the browser it starts is the user's).
//
// Every child gets its own session (so its own process group, whose id is its
// pid): a kill reaches everything it started, and an interactive shell cannot
// take the terminal. The child starts with the default disposition for
// SIGPIPE and the other common signals and an empty signal mask. Every
// descriptor other than its three standard streams is closed in the child.
// Standard input defaults to /dev/null, standard output and standard error to
// pipes.
//
// A Child that goes away while its process still runs kills the process group
// and leaves the reaping to the background; nothing ever blocks in a
// destructor and no child is left as a zombie.
#pragma once

#include "runtime/caller.hpp"
#include "runtime/cancel_token.hpp"
#include "runtime/task.hpp"
#include "support/result.hpp"
#include "support/unique_fd.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::process {

// An environment: variable name to value, compared by exact name.
using EnvMap = std::map<std::string, std::string>;

// The program's own environment as a map.
EnvMap current_env();

// Where a standard stream of the child goes.
enum class Stdio { Null, Inherit, Pipe };

enum class Stream { Stdout, Stderr };
// "stdout" or "stderr".
std::string_view stream_name(Stream s);

// A wait status of an ended child.
struct ExitStatus {
  int raw = -1;  // as waitpid reports it; -1 when there is none

  bool success() const;
  std::optional<int> code() const;    // the exit code when it exited normally
  std::optional<int> signal() const;  // the signal that ended it
  // "exit status 3", "signal 9", "unknown status".
  std::string describe() const;
};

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

  const std::string& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return args_; }
  const std::optional<EnvMap>& environment() const { return env_; }
  const std::optional<std::filesystem::path>& directory() const { return dir_; }
  Stdio stdin_mode() const { return stdin_; }
  Stdio stdout_mode() const { return stdout_; }
  Stdio stderr_mode() const { return stderr_; }
  bool ended_with_program() const { return ends_with_program_; }

 private:
  std::string program_;
  std::vector<std::string> args_;
  std::optional<EnvMap> env_;
  std::optional<std::filesystem::path> dir_;
  Stdio stdin_ = Stdio::Null;
  Stdio stdout_ = Stdio::Pipe;
  Stdio stderr_ = Stdio::Pipe;
  bool ends_with_program_ = true;
};

// The executable a program name stands for: a name holding "/" is taken as
// it is; any other name is looked up in the absolute entries of the PATH of
// `env` (the program's own environment when null). Empty and relative
// entries are skipped, so nothing is ever run from the working directory by
// accident. Fails with "{name}: program not found on PATH".
Result<std::filesystem::path> find_program(std::string_view name, const EnvMap* env = nullptr);

class ChildHandle;

// A started child process.
class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  // The child's process id, which is also its process-group id.
  int id() const;
  // The process id while the child has not been reaped yet.
  std::optional<int> pid() const;

  // Looks, without blocking, whether the child has ended. nullopt while it
  // runs; its status once it has ended (every later call gives it again).
  Result<std::optional<ExitStatus>> try_wait();
  // Blocks until the child ends.
  Result<ExitStatus> wait();
  // Blocks until the child ends or `limit` passes (nullopt then).
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);

  // SIGKILL to the child's whole process group, without waiting. Also reaches
  // what the child left running in its group after it ended itself, as long
  // as its exit has not been collected. A child whose exit status is kept
  // (try_wait, wait) is never signalled, since its id may be reused: that
  // fails with "No such process".
  Result<void> kill();
  // Any signal to the whole process group, on the same terms.
  Result<void> signal_group(int sig);

  // Gives the child up: it is not signalled and runs on, but it is reaped in
  // the background when it ends. The pipes held here are closed.
  void abandon() &&;

  // The parent's ends of the pipes (invalid when the stream was not piped or
  // was taken already).
  UniqueFd take_stdin();
  UniqueFd take_stdout();
  UniqueFd take_stderr();

  // A descriptor that becomes readable when the child ends (for poll()).
  int exit_fd() const;

  // A second hold on the child, for whoever may have to end it from another
  // thread (the exit clean-up) while this object runs it.
  ChildHandle handle() const;
  // Keeps `value` alive until the child's exit has been collected, by
  // whichever way that happens (a wait, an exit check, the background
  // reaper), then lets it go; at once when it has been collected already.
  // What a child holds this way (a slot of a process limit, its entry in the
  // registry) is held for exactly as long as the child exists.
  void hold_until_reaped(std::shared_ptr<void> value);

  struct State;

 private:
  friend Result<Child> spawn(const Command& cmd);
  friend class ChildHandle;
  explicit Child(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

// Another hold on a started child, safe to use from any thread: it reports
// the process id while the child has not been reaped and ends its group on
// the same terms as Child::kill (never once its exit has been collected, so a
// reused id is never signalled).
class ChildHandle {
 public:
  ChildHandle() = default;
  // Takes the child over: it goes (as a Child goes) with the last hold.
  ChildHandle(Child&& owned);  // NOLINT: a Child is a handle too

  std::optional<int> pid() const;
  Result<void> kill() const;
  Result<void> signal_group(int sig) const;

 private:
  friend class Child;
  explicit ChildHandle(const Child& child) : state_(child.s_) {}
  std::shared_ptr<Child::State> state_;
  std::shared_ptr<Child> owned_;
};

// Starts the command. Fails with "{program}: program not found on PATH", or
// "cannot run {program}: {system error}" (bad working directory, no
// permission, ...), or "cannot run {program}: the program is exiting" once
// the exit clean-up has closed the process registry.
Result<Child> spawn(const Command& cmd);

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
  Kill,     // SIGKILL to the process group, then reap
  Abandon,  // leave it running (no signal); reaped in the background
};

// What a run does once a stream has given more than `max_output` bytes.
enum class OnFull {
  // Past the bound of the answer's stream (RunOptions::answer), stops
  // reading and ends the child's process group, as a time limit with
  // StopAction::Kill does; the status is the one it was reaped with. Past the
  // other stream's bound, reads on and drops what comes. For children whose
  // first lines are the answer (version probes, queries).
  End,
  // Reads on and keeps only the last `max_output` bytes of the stream,
  // beginning at the start of a line. For children whose output is progress
  // (npm, the Startkit's scripts).
  KeepLast,
};

inline constexpr std::size_t kDefaultMaxOutput = std::size_t{1} << 20;
inline constexpr std::size_t kDefaultMaxLine = std::size_t{16} << 10;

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
  // `on_cancel` says.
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

// Splits a byte stream into lines: a line ends at a line feed; the line feed
// and one carriage return just before it are not part of the line. finish()
// gives the last line when the stream did not end with a line feed. A line
// longer than `max_line` bytes is cut there, on a UTF-8 character boundary,
// and the rest of it is dropped, so memory stays bounded whatever comes.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line = kDefaultMaxLine) : max_line_(max_line) {}

  template <class F>
  void feed(std::string_view bytes, F&& on_line) {
    while (!bytes.empty()) {
      const auto lf = bytes.find('\n');
      append(bytes.substr(0, lf));
      if (lf == std::string_view::npos) return;
      bytes.remove_prefix(lf + 1);
      if (!cut_ && !pending_.empty() && pending_.back() == '\r') pending_.pop_back();
      emit(on_line);
    }
  }
  template <class F>
  void finish(F&& on_line) {
    if (!pending_.empty()) emit(on_line);
    pending_.clear();
    cut_ = false;
  }

 private:
  void append(std::string_view part);
  template <class F>
  void emit(F& on_line) {
    on_line(std::string_view(pending_));
    pending_.clear();
    cut_ = false;
  }

  std::size_t max_line_;
  std::string pending_;
  bool cut_ = false;
};

// A deadline that another thread may set or move while a reader waits on it.
class SharedDeadline {
 public:
  using Clock = std::chrono::steady_clock;
  void set(Clock::time_point t) { ns_.store(t.time_since_epoch().count()); }
  void clear() { ns_.store(kNone); }
  std::optional<Clock::time_point> get() const {
    auto v = ns_.load();
    if (v == kNone) return std::nullopt;
    return Clock::time_point(Clock::duration(v));
  }

 private:
  static constexpr Clock::rep kNone = std::numeric_limits<Clock::rep>::max();
  std::atomic<Clock::rep> ns_{kNone};
};

// Reads two pipes (either may be invalid) on the calling thread, handing each
// line to `on_line`, until both have ended or `deadline` passes (it is looked
// at least every 50 ms, so it may be set later). Returns true when both ended.
bool read_lines(UniqueFd out, UniqueFd err, const std::function<void(Stream, std::string_view)>& on_line,
                const SharedDeadline& deadline);

}  // namespace common::process
