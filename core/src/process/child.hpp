// A started child process: its exit, its signals, its pipes, and the
// reaping of whatever is left of it.
//
// A Child that goes away while its process still runs is stopped (SIGKILL to
// its process group; one whose command asked for a stop grace gets SIGTERM,
// and SIGKILL only once its grace has passed) and its reaping is left to the
// background;
// nothing ever blocks in a destructor and no child is left as a zombie. A child that ends with the
// program has whatever it left running in its process group (a background
// job, a process holding its pipes) ended too, before its exit is collected
// (the group's id is still ours until then).
#pragma once

#include "process/exit_status.hpp"
#include "support/result.hpp"
#include "support/unique_fd.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace common::process {

class Command;
class ChildHandle;

// How the stop routine's end went.
struct StopEnd {
  std::optional<ExitStatus> status;  // when the child's exit was collected in time
  bool killed = false;               // the grace passed, and this call sent SIGKILL
};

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
  // How long the child is given to end after SIGTERM before it is killed,
  // when its command asked for that (Command::stop_gracefully).
  std::optional<std::chrono::milliseconds> stop_grace() const;

  // The one way a running child is stopped, in two halves so that several
  // children can be stopped side by side. begin_stop sends its group SIGTERM
  // when its command asked for a stop grace, else SIGKILL, and gives the
  // time until which it may end by itself (now, without a grace); it fails,
  // sending nothing, once the child's exit has been collected. end_stop waits
  // until then through `wait` (called with the milliseconds it may wait at
  // most; a run reads the child's pipes there, so that the child never blocks
  // on a full pipe while it puts things back; empty: the child's exit alone
  // is waited for), sends SIGKILL when the child has not ended, waits a while
  // for its reaping and then, when it was killed, runs its command's
  // after_kill (once, whoever stopped it; a second caller waits for it).
  Result<std::chrono::steady_clock::time_point> begin_stop();
  StopEnd end_stop(std::chrono::steady_clock::time_point until, const std::function<void(int)>& wait = {});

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

  // What every hold on one child shares (process/child_state.hpp).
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
  std::optional<std::chrono::milliseconds> stop_grace() const;
  // Child::begin_stop and Child::end_stop, from any thread.
  Result<std::chrono::steady_clock::time_point> begin_stop() const;
  StopEnd end_stop(std::chrono::steady_clock::time_point until) const;
  // Blocks until the child has ended and its exit is collected (by this call
  // or by whoever else runs it), or `limit` passes (nullopt then).
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit) const;

 private:
  friend class Child;
  explicit ChildHandle(const Child& child) : state_(child.s_) {}
  std::shared_ptr<Child::State> state_;
  std::shared_ptr<Child> owned_;
};

}  // namespace common::process
