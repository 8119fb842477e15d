// Small fixtures for tests that touch the machine: a temporary directory
// that is removed afterwards, environment variables set for one scope, and
// fake tools (a few lines of shell) placed in a bin folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "process/command.hpp"

namespace korvane_testing {

// A fresh directory under the system temporary directory, removed with
// everything below it when the object goes away.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "korvane-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) one environment variable and restores the
// earlier value when it goes away.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Makes `dir` the working directory and goes back to the earlier one when
// it goes away.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path old_;
};

// The names of the entries of `dir`, sorted (empty when it cannot be read).
std::vector<std::string> entries_of(const std::filesystem::path& dir);

// Writes `contents` to `path` (creating parent folders) with the given mode.
void write_file(const std::filesystem::path& path, std::string_view contents, unsigned mode = 0644);
std::string read_file(const std::filesystem::path& path);
// The file's lines (without their line ends), sorted.
std::vector<std::string> sorted_lines(const std::filesystem::path& path);

// Writes an executable shell script `dir/name` whose body follows "#!/bin/sh".
std::filesystem::path write_script(const std::filesystem::path& dir, const std::string& name,
                                   std::string_view body);

// The permission bits (07777) of the entry at `path` itself (a link is not
// followed); 0 when there is none.
unsigned mode_of(const std::filesystem::path& path);

// An environment for a child that looks its tools up in `bin` (fake tools a
// test wrote there) and then in the system folders the fake scripts need
// (sh, sleep, cat), in the C locale; nothing else of the test's environment.
common::process::EnvMap env_with_bin(const std::filesystem::path& bin);

// True when a process with this id still exists and is not a zombie.
bool process_alive(int pid);

// True while any process has this id, a zombie included.
bool process_exists(int pid);

// True when the process with this id is alive and runs `program`: the first
// word of its command line is that path. A test's fake tool started it there
// under a name of the test's own (a link in a temporary folder), so that an id
// used again by another process is never taken for it.
bool process_runs(int pid, const std::filesystem::path& program);

// Ends with SIGKILL what a fake tool left behind out of reach of the code
// under test (in a session of its own), only while process_runs says it is
// still that process.
void end_left_behind(int pid, const std::filesystem::path& program);

// Waits until the process is gone (or a zombie); false when it is still
// there after `limit`, and for an id below 2 (such as a pid file's -1), which
// names no process a test started.
bool process_gone_within(int pid, std::chrono::milliseconds limit = std::chrono::seconds(3));

// Waits until no process has this id any more, not even a zombie: the child
// was also reaped. False when one still has it after `limit`, and for an id
// below 2, as above.
bool wait_until_reaped(int pid, std::chrono::milliseconds limit = std::chrono::seconds(3));

// The process id a script under test wrote to `file`; a number below 1 when
// the file holds none (yet).
int read_pid(const std::filesystem::path& file);

// Waits until a script under test has written its process id to `file`;
// -1 when nothing was written within `limit`.
int wait_for_pid_file(const std::filesystem::path& file, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Polls `pred` every 10 ms for up to `limit`; its last answer.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// True once every blocking call of the runtime (those a task gave up on too)
// has ended, within `limit`.
bool wait_for_blocking_calls(std::chrono::milliseconds limit);

// The child's first line of standard output (empty when none came within
// `limit`). Reading stops at that line, so a process the child left behind
// holding the pipe does not keep the caller waiting.
std::string first_stdout_line(common::process::Child& child,
                              std::chrono::milliseconds limit = std::chrono::seconds(5));

// Runs `fn` on a thread of its own and tells whether it returned within
// `limit`. When it has not, `release` is called every 20 ms until it returns
// (to let go of what it waits on, such as release_fifo for a FIFO), and the
// thread is joined: a test of a call that hangs fails instead of hanging.
bool finishes_within(const std::function<void()>& fn, std::chrono::milliseconds limit,
                     const std::function<void()>& release);

// Opens the FIFO at `path` for writing and closes it at once: a reader
// blocked in opening it goes on, and its read sees the end of the data.
void release_fifo(const std::filesystem::path& path);

// How a call run by run_forked ended.
struct ForkedRun {
  bool passed = false;  // the call returned an empty text
  std::string output;   // its text, or why it did not return
};

// Runs `call` in a forked copy of this process, where it may hang or grow
// without hurting the test program: the copy is ended by SIGALRM after
// `limit` and may map only `memory` bytes more than it has at the fork. The
// call returns an empty text when all is well, otherwise what went wrong.
// Only for calls that need no other thread of the process (the copy has
// none): file readers, not the runtime.
ForkedRun run_forked(const std::function<std::string()>& call, std::chrono::seconds limit = std::chrono::seconds(10),
                     std::size_t memory = std::size_t{512} << 20);

// The ~/.profile a new Debian or Ubuntu account starts with: bash's login
// shell reads ~/.bashrc from it, and it puts ~/bin on PATH when there is one.
inline constexpr std::string_view kDebianProfile =
    "# ~/.profile: executed by the command interpreter for login shells.\n"
    "if [ -n \"$BASH_VERSION\" ]; then\n"
    "    if [ -f \"$HOME/.bashrc\" ]; then\n"
    "\t. \"$HOME/.bashrc\"\n"
    "    fi\n"
    "fi\n"
    "if [ -d \"$HOME/bin\" ] ; then\n"
    "    PATH=\"$HOME/bin:$PATH\"\n"
    "fi\n";

}  // namespace korvane_testing
