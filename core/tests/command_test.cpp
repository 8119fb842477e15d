#include "process/command.hpp"
#include "runtime/task_set.hpp"
#include "runtime/time_limit.hpp"
#include "testing/fixtures.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace common::process;
using namespace std::chrono_literals;
using korvane_testing::TempDir;
using korvane_testing::write_script;

using korvane_testing::eventually;

using korvane_testing::env_with_bin;
using korvane_testing::process_exists;
using korvane_testing::read_pid;

TEST(Command, CapturesBothStreamsAndTheStatus) {
  struct Case {
    std::string script;
    std::string out, err;
    std::optional<int> code, sig;
  } cases[] = {
      {"echo out; echo err >&2", "out\n", "err\n", 0, std::nullopt},
      {"printf 'a\\nb'; exit 3", "a\nb", "", 3, std::nullopt},
      {"kill -9 $$", "", "", std::nullopt, 9},
  };
  for (const auto& c : cases) {
    auto out = run(Command("/bin/sh").args({"-c", c.script}));
    ASSERT_TRUE(out) << out.error().full();
    EXPECT_FALSE(out->timed_out);
    EXPECT_EQ(out->stdout_text, c.out) << c.script;
    EXPECT_EQ(out->stderr_text, c.err) << c.script;
    EXPECT_EQ(out->status.code(), c.code) << c.script;
    EXPECT_EQ(out->status.signal(), c.sig) << c.script;
    EXPECT_EQ(out->status.success(), c.code == 0) << c.script;
  }
}

TEST(Command, DeliversLinesWithoutLineEnds) {
  RunOptions o;
  std::vector<std::string> lines;
  o.on_line = [&](Stream s, std::string_view l) { lines.push_back(std::string(stream_name(s)) + ":" + std::string(l)); };
  auto out = run(Command("/bin/sh").args({"-c", "printf 'one\\r\\ntwo\\n\\nthr\\ree\\r\\nlast'; printf 'e1\\r\\ne2' >&2"}), o);
  ASSERT_TRUE(out);
  std::vector<std::string> out_lines, err_lines;
  for (auto& l : lines) (l.rfind("stdout:", 0) == 0 ? out_lines : err_lines).push_back(l);
  EXPECT_EQ(out_lines, (std::vector<std::string>{"stdout:one", "stdout:two", "stdout:", "stdout:thr\ree", "stdout:last"}));
  EXPECT_EQ(err_lines, (std::vector<std::string>{"stderr:e1", "stderr:e2"}));
  EXPECT_EQ(out->stdout_text, "one\r\ntwo\n\nthr\ree\r\nlast");
}

TEST(Command, LooksTheProgramUpOnTheChildsOwnPath) {
  TempDir dir;
  write_script(dir.path(), "korvane-fake-tool", "echo \"fake $FOO\"; env | sort");
  EnvMap env = env_with_bin(dir.path());
  env["FOO"] = "a=b\nc";
  auto out = run(Command("korvane-fake-tool").env(env));
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_EQ(out->stdout_text.substr(0, 12), "fake a=b\nc\nF");
  // Only the given variables (and what sh adds itself) reach the child.
  EXPECT_EQ(out->stdout_text.find("HOME="), std::string::npos);

  // Not on the program's own PATH.
  auto missing = spawn(Command("korvane-fake-tool"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "korvane-fake-tool: program not found on PATH");
}

TEST(Command, LookupSkipsRelativeAndEmptyPathEntries) {
  TempDir dir;
  write_script(dir.path(), "tool", "echo hi");
  struct Case {
    std::string path;
    bool found;
  } cases[] = {
      {"", false}, {":", false}, {".", false}, {"::" + dir.path().string(), true}, {dir.path().string(), true}};
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  for (const auto& c : cases) {
    EnvMap env{{"PATH", c.path}};
    EXPECT_EQ(find_program("tool", &env).has_value(), c.found) << "PATH=" << c.path;
  }
  EnvMap no_path;
  EXPECT_FALSE(find_program("tool", &no_path));
  std::filesystem::current_path(cwd);
  // A directory or a file without the execute bit is no program.
  korvane_testing::write_file(dir / "bin/plain", "x", 0644);
  std::filesystem::create_directories(dir / "bin/adir");
  EnvMap env{{"PATH", (dir / "bin").string()}};
  EXPECT_FALSE(find_program("plain", &env));
  EXPECT_FALSE(find_program("adir", &env));
}

TEST(Command, StartFailuresAreErrors) {
  TempDir dir;
  korvane_testing::write_file(dir / "noexec", "#!/bin/sh\n", 0644);
  auto r1 = spawn(Command((dir / "noexec").string()));
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().message(), "cannot run " + (dir / "noexec").string() + ": Permission denied");
  auto r2 = spawn(Command("/bin/true").current_dir(dir / "missing"));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "cannot run /bin/true: No such file or directory");
}

TEST(Command, RunsInTheWorkingDirectoryWithStdinFromNowhere) {
  TempDir dir;
  auto out = run(Command("/bin/sh").args({"-c", "pwd; cat; echo end"}).current_dir(dir.path()));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_text, std::filesystem::canonical(dir.path()).string() + "\nend\n");
}

TEST(Command, ChildHasItsOwnSessionAndDefaultSignals) {
  // The program ignores SIGPIPE and blocks SIGUSR1; the child must not inherit that.
  auto old = ::signal(SIGPIPE, SIG_IGN);
  sigset_t block, prev;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &prev);
  auto child = spawn(Command("/bin/cat").arg("/proc/self/status"));
  pthread_sigmask(SIG_SETMASK, &prev, nullptr);
  ::signal(SIGPIPE, old);
  ASSERT_TRUE(child);
  int pid = child->id();
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_EQ(::getsid(pid), pid);
  EXPECT_NE(::getpgid(pid), ::getpgrp());
  std::string text;
  read_lines(child->take_stdout(), {}, [&](Stream, std::string_view l) { text += std::string(l) + "\n"; }, {});
  ASSERT_TRUE(child->wait());
  auto field = [&](const std::string& name) {
    auto at = text.find("\n" + name + ":");
    EXPECT_NE(at, std::string::npos);
    auto start = text.find_first_not_of(" \t", at + name.size() + 2);
    return std::stoull(text.substr(start, text.find('\n', start) - start), nullptr, 16);
  };
  EXPECT_EQ(field("SigIgn") & (1ull << (SIGPIPE - 1)), 0u);
  EXPECT_EQ(field("SigBlk"), 0u);
}

TEST(Command, NoOtherDescriptorReachesTheChild) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // deliberately without close-on-exec
  auto out = run(Command("/bin/ls").arg("/proc/self/fd"));
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(out);
  // 0, 1, 2 and the descriptor ls opens for the listing.
  int count = 0;
  for (char c : out->stdout_text) count += c == '\n';
  EXPECT_EQ(count, 4) << out->stdout_text;
}

TEST(Command, TimeLimitKillsTheWholeGroup) {
  TempDir dir;
  auto script = write_script(dir.path(), "slow", "sleep 30 &\necho $! > \"$1\"\necho started\nsleep 30\n");
  RunOptions o;
  o.time_limit = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto out = run(Command(script.string()).arg((dir / "bg").string()), o);
  ASSERT_TRUE(out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(out->timed_out);
  EXPECT_FALSE(out->status.success());
  EXPECT_EQ(out->stdout_text, "started\n");
  int bg = read_pid(dir / "bg");
  ASSERT_GT(bg, 1);
  EXPECT_TRUE(eventually([&] { return !korvane_testing::process_alive(bg); }));
}

TEST(Command, CancellationKillsTheWholeGroupAtThePoll) {
  TempDir dir;
  auto script = write_script(dir.path(), "slow", "sleep 30 &\necho $! > \"$1\"\necho started\nsleep 30\n");
  RunOptions o;
  o.poll_interval = 50ms;
  o.on_line = [&](Stream, std::string_view line) {
    if (line == "started") o.cancel.request();
  };
  auto start = std::chrono::steady_clock::now();
  auto out = run(Command(script.string()).arg((dir / "bg").string()), o);
  ASSERT_TRUE(out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(out->cancelled);
  EXPECT_FALSE(out->timed_out);
  EXPECT_FALSE(out->status.success());
  EXPECT_EQ(out->stdout_text, "started\n");
  int bg = read_pid(dir / "bg");
  ASSERT_GT(bg, 1);
  EXPECT_TRUE(eventually([&] { return !korvane_testing::process_alive(bg); }));
}

// After a time limit or a cancel, the half line read so far is not handed
// on as a line (it stays in the captured bytes).
TEST(Command, StoppedRunHandsOnNoUnfinishedLine) {
  struct Case {
    const char* name;
    bool cancel;
    std::chrono::milliseconds limit;
  } cases[] = {{"cancelled", true, 20s}, {"time limit", false, 500ms}};
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    RunOptions o;
    o.poll_interval = 50ms;
    o.time_limit = c.limit;
    o.on_line = [&](Stream, std::string_view line) {
      lines.emplace_back(line);
      if (c.cancel && line == "started") o.cancel.request();
    };
    // One write: the half line is read together with the whole one.
    auto out = run(Command("/bin/sh").args({"-c", "printf 'started\\nhalf a line'; exec sleep 30"}), o);
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(out->cancelled, c.cancel) << c.name;
    EXPECT_EQ(out->timed_out, !c.cancel) << c.name;
    EXPECT_EQ(lines, std::vector<std::string>{"started"}) << c.name;
    EXPECT_EQ(out->stdout_text, "started\nhalf a line") << c.name;
  }
  // A child that ends on its own still hands on its last line.
  std::vector<std::string> lines;
  RunOptions o;
  o.on_line = [&](Stream, std::string_view line) { lines.emplace_back(line); };
  ASSERT_TRUE(run(Command("/bin/sh").args({"-c", "printf 'started\\nlast'"}), o));
  EXPECT_EQ(lines, (std::vector<std::string>{"started", "last"}));
}

TEST(Command, AbandonedChildIsNotSignalledButReaped) {
  TempDir dir;
  auto script = write_script(dir.path(), "late", "echo $$ > \"$1\"\nsleep 0.5\necho done > \"$1.done\"\n");
  RunOptions o;
  o.time_limit = 100ms;
  o.on_timeout = StopAction::Abandon;
  auto out = run(Command(script.string()).arg((dir / "pid").string()), o);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->timed_out);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir / "pid"); }));
  int pid = read_pid(dir / "pid");
  ASSERT_GT(pid, 1);
  // It finishes its work, and then nothing is left of it, not even a zombie.
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dir / "pid.done"); }));
  EXPECT_TRUE(eventually([&] { return !process_exists(pid); }));
}

// A child that prints without end, or far more than is kept, is read with a
// bound: End stops at the bound of the answer's stream and ends the child's
// whole group (a process it started too), while the other stream is read on
// past its bound and dropped, so its answer still comes; KeepLast reads to
// the end and keeps the last lines.
TEST(Command, OutputIsKeptWithABound) {
  TempDir dir;
  const std::string bg = "sleep 30 & echo $! > '" + (dir / "bg").string() + "'\n";
  struct Case {
    const char* name;
    std::string script;
    OnFull on_full;
    std::size_t max;
    std::string out_starts, out_ends;  // of what is kept
    std::string err;
    std::optional<int> code;  // the status, when the child ends by itself
    Stream answer = Stream::Stdout;
    bool err_cut = false;  // standard error is kept up to the bound only
  } cases[] = {
      {"endless lines", bg + "exec yes", OnFull::End, 4096, "y\ny\n", "y\n", "", std::nullopt},
      {"200 MB on one line", bg + "head -c 200000000 /dev/zero | tr '\\0' x", OnFull::End, 4096, "xxx", "xxx", "",
       std::nullopt},
      {"endless on the answer's standard error", bg + "echo out; exec yes err >&2", OnFull::End, 4096, "out\n",
       "out\n", "err\n", std::nullopt, Stream::Stderr, true},
      {"the answer after a flood on standard error", "head -c 100000 /dev/zero | tr '\\0' e >&2; echo 'tool 1.2.3'",
       OnFull::End, 4096, "tool 1.2.3\n", "tool 1.2.3\n", "eee", 0, Stream::Stdout, true},
      {"kept whole up to the bound", "head -c 4096 /dev/zero | tr '\\0' x", OnFull::End, 4096, "xxx", "xxx", "", 0},
      {"the last lines", "seq 1 200000; echo done >&2", OnFull::KeepLast, 4096, "", "199999\n200000\n", "done\n",
       0},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir / "bg");
    RunOptions o;
    o.time_limit = 20s;
    o.max_output = c.max;
    o.on_full = c.on_full;
    o.answer = c.answer;
    auto start = std::chrono::steady_clock::now();
    auto out = run(Command("/bin/sh").args({"-c", c.script}), o);
    ASSERT_TRUE(out) << c.name << ": " << out.error().full();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.name;
    EXPECT_FALSE(out->timed_out) << c.name;
    EXPECT_LE(out->stdout_text.size(), c.max) << c.name;
    EXPECT_TRUE(out->stdout_text.starts_with(c.out_starts)) << c.name;
    EXPECT_TRUE(out->stdout_text.ends_with(c.out_ends)) << c.name;
    if (c.on_full == OnFull::KeepLast) {
      EXPECT_GT(out->stdout_text.size(), c.max - 16) << c.name;
      EXPECT_TRUE(out->stdout_text.front() != '\n' && out->stdout_text.find('\n') > 0) << c.name;
      // Whole lines only: the first kept line is a number seq printed.
      EXPECT_NO_THROW((void)std::stoi(out->stdout_text.substr(0, out->stdout_text.find('\n')))) << c.name;
    }
    if (c.err_cut) {
      EXPECT_EQ(out->stderr_text.size(), c.max) << c.name;
      EXPECT_TRUE(out->stderr_text.starts_with(c.err)) << c.name;
    } else {
      EXPECT_EQ(out->stderr_text, c.err) << c.name;
    }
    EXPECT_EQ(out->truncated, c.code == std::nullopt || c.on_full == OnFull::KeepLast || c.err_cut) << c.name;
    if (c.code) {
      EXPECT_EQ(out->status.code(), c.code) << c.name;
    } else {
      EXPECT_EQ(out->status.signal(), SIGKILL) << c.name << ": " << out->status.describe();
      const int left = read_pid(dir / "bg");
      ASSERT_GT(left, 1) << c.name;
      EXPECT_TRUE(korvane_testing::process_gone_within(left)) << c.name << ": its group must end with it";
    }
  }
}

// Lines handed on are cut at the line limit, never inside a character, and
// the next line comes whole.
TEST(Command, LongLinesAreCutOnACharacterBoundary) {
  struct Case {
    std::string line;
    std::size_t max;
    std::string handed_on;
  } cases[] = {
      {"abcdefghijkl", 10, "abcdefghij"},
      {"abcdefghij", 10, "abcdefghij"},                                 // exactly the limit
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 9, "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},  // é: 2 bytes
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE6\x97\xA5", 10, "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},  // 3 bytes each
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 7, "\xF0\x9F\x98\x80"},  // 4 bytes
      {"abcdefghi\r", 9, "abcdefghi"},                                  // the CR is the line end's
      {"\x80\x80\x80\x80\x80\x80", 4, "\x80\x80\x80\x80"},           // no UTF-8: cut anywhere
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    LineSplitter splitter(c.max);
    auto keep = [&](std::string_view l) { got.emplace_back(l); };
    // Fed in pieces of every size, with a whole line after it.
    for (std::size_t piece = 1; piece <= c.line.size() + 1; ++piece) {
      got.clear();
      const std::string bytes = c.line + "\nnext\n";
      for (std::size_t at = 0; at < bytes.size(); at += piece) splitter.feed(std::string_view(bytes).substr(at, piece), keep);
      splitter.finish(keep);
      EXPECT_EQ(got, (std::vector<std::string>{c.handed_on, "next"})) << c.line << " in pieces of " << piece;
    }
  }
  // Through the runner, from a child printing one 200 MB line.
  std::vector<std::size_t> sizes;
  RunOptions o;
  o.max_line = 1000;
  o.on_full = OnFull::KeepLast;
  o.max_output = 4096;
  o.on_line = [&](Stream, std::string_view l) { sizes.push_back(l.size()); };
  auto out = run(Command("/bin/sh").args({"-c", "head -c 200000000 /dev/zero | tr '\\0' x; echo; echo end"}), o);
  ASSERT_TRUE(out);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 3}));
  EXPECT_EQ(out->stdout_text, "end\n");
  EXPECT_TRUE(out->truncated);
}

// What a child holds is held until its exit has been collected, however that
// happens; a handle from another thread never signals a collected child.
TEST(Command, WhatAChildHoldsGoesWhenItIsReaped) {
  struct Case {
    const char* name;
    std::function<void(Child&&)> let_go;
  } cases[] = {
      {"waited for", [](Child&& c) { ASSERT_TRUE(c.wait()); }},
      {"dropped while running", [](Child&& c) { Child gone(std::move(c)); }},
      {"abandoned", [](Child&& c) { std::move(c).abandon(); }},
  };
  for (const auto& c : cases) {
    auto child = spawn(Command("/bin/sh").args({"-c", "sleep 0.3"}));
    ASSERT_TRUE(child) << c.name;
    auto token = std::make_shared<int>(1);
    std::weak_ptr<int> watch = token;
    child->hold_until_reaped(std::move(token));
    ChildHandle handle = child->handle();
    const int pid = child->id();
    EXPECT_EQ(handle.pid(), pid) << c.name;
    EXPECT_FALSE(watch.expired()) << c.name;
    c.let_go(std::move(*child));
    EXPECT_TRUE(eventually([&] { return watch.expired(); })) << c.name;
    EXPECT_TRUE(eventually([&] { return !process_exists(pid); })) << c.name;
    EXPECT_EQ(handle.pid(), std::nullopt) << c.name;
    auto sent = handle.kill();
    ASSERT_FALSE(sent) << c.name;
    EXPECT_EQ(sent.error().root(), "No such process") << c.name;
  }
  // Given to a child reaped already: let go at once.
  auto done = spawn(Command("/bin/true"));
  ASSERT_TRUE(done && done->wait());
  auto token = std::make_shared<int>(1);
  std::weak_ptr<int> watch = token;
  done->hold_until_reaped(std::move(token));
  EXPECT_TRUE(watch.expired());
}

// A run past its time limit (policy Kill) has reaped its child when it
// returns, and lets go of what the options held with it.
TEST(Command, KilledRunHoldsUntilReaped) {
  RunOptions o;
  o.time_limit = 200ms;
  auto token = std::make_shared<int>(1);
  std::weak_ptr<int> watch = token;
  o.hold_until_reaped = std::move(token);
  auto out = run(Command("/bin/sh").args({"-c", "trap '' TERM; exec sleep 30"}), o);
  o.hold_until_reaped.reset();
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->timed_out);
  EXPECT_TRUE(watch.expired());
}

TEST(Command, PipeHeldByADescendantDoesNotHangTheRun) {
  RunOptions o;
  o.drain_after_exit = 200ms;
  auto start = std::chrono::steady_clock::now();
  // The background sleep keeps standard output open after the shell ends.
  auto out = run(Command("/bin/sh").args({"-c", "sleep 2 & echo hi"}), o);
  ASSERT_TRUE(out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_FALSE(out->timed_out);
  EXPECT_TRUE(out->status.success());
  EXPECT_EQ(out->stdout_text, "hi\n");
}

TEST(Command, ExitCheckKeepsTheStatusAndKillReachesTheGroup) {
  auto child = spawn(Command("/bin/sh").args({"-c", "exit 7"}));
  ASSERT_TRUE(child);
  auto st = child->wait_for(3000ms);
  ASSERT_TRUE(st && *st);
  EXPECT_EQ((*st)->code(), 7);
  for (int i = 0; i < 2; ++i) {
    auto again = child->try_wait();
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->code(), 7);
  }
  EXPECT_FALSE(child->pid());

  auto sleeper = spawn(Command("/bin/sleep").arg("30"));
  ASSERT_TRUE(sleeper);
  auto running = sleeper->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);
  EXPECT_EQ(sleeper->pid(), sleeper->id());
  ASSERT_TRUE(sleeper->kill());
  auto killed = sleeper->wait();
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->signal(), SIGKILL);
}

// Once a child's exit is collected its id may belong to anyone: no signal
// goes to it. The fixture keeps the group alive with a process the child
// left in it, so a signal sent anyway would show (a child left out of the
// exit clean-up, whose group is not ended with it).
TEST(Command, ReapedChildIsNeverSignalled) {
  struct Case {
    const char* name;
    bool by_try_wait;
  } cases[] = {{"status kept by wait", false}, {"status kept by try_wait", true}};
  for (const auto& c : cases) {
    auto child = spawn(Command("/bin/sh").args({"-c", "sleep 30 & echo $!"}).ends_with_program(false));
    ASSERT_TRUE(child) << c.name;
    const std::string out = korvane_testing::first_stdout_line(*child);
    if (c.by_try_wait) {
      ASSERT_TRUE(eventually([&] {
        auto st = child->try_wait();
        return st && *st;
      })) << c.name;
    } else {
      ASSERT_TRUE(child->wait()) << c.name;
    }
    const int left_behind = std::stoi(out);
    ASSERT_GT(left_behind, 1);
    ASSERT_NE(left_behind, child->id());

    for (int sig : {SIGKILL, SIGTERM}) {
      auto sent = sig == SIGKILL ? child->kill() : child->signal_group(sig);
      ASSERT_FALSE(sent) << c.name;
      EXPECT_EQ(sent.error().root(), "No such process") << c.name;
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(korvane_testing::process_alive(left_behind)) << c.name << ": the reaped child's group was signalled";
    // By its exact id, which is ours while it lives.
    if (korvane_testing::process_alive(left_behind)) ::kill(left_behind, SIGKILL);
    EXPECT_TRUE(korvane_testing::process_gone_within(left_behind));
  }
}

// What a child leaves running in its process group ends when the child's
// exit is collected, by whichever way: the run's own wait, with the output
// sent elsewhere or with the pipes still held, or an explicit wait.
TEST(Command, WhatAChildLeavesInItsGroupEndsWithIt) {
  TempDir dir;
  const std::string record = "echo $! > '" + (dir / "bg").string() + "'\n";
  struct Case {
    const char* name;
    std::string script;
    bool by_wait;
  } cases[] = {
      {"output elsewhere", "sleep 30 >/dev/null 2>&1 &\n" + record + "echo done\n", false},
      {"holding the pipes", "sleep 30 &\n" + record + "echo done\n", false},
      {"collected by wait", "sleep 30 >/dev/null 2>&1 &\n" + record, true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir / "bg");
    const Command cmd = Command("/bin/sh").args({"-c", c.script});
    if (c.by_wait) {
      auto child = spawn(cmd);
      ASSERT_TRUE(child) << c.name;
      ASSERT_TRUE(child->wait()) << c.name;
    } else {
      auto out = run(cmd, {.time_limit = 20s});
      ASSERT_TRUE(out) << c.name;
      EXPECT_EQ(out->stdout_text, "done\n") << c.name;
      EXPECT_TRUE(out->status.success()) << c.name;
    }
    const int left = read_pid(dir / "bg");
    ASSERT_GT(left, 1) << c.name;
    EXPECT_TRUE(korvane_testing::process_gone_within(left)) << c.name << ": its group must end with it";
    // By its exact id, which is ours while it lives.
    if (korvane_testing::process_alive(left)) ::kill(left, SIGKILL);
  }
}

// A child whose command asks for a grace, stopped by a cancel: SIGTERM to
// its group first, its output read on meanwhile, and SIGKILL only once its
// grace has passed, after which (only then) its command's after_kill runs,
// once, before the run returns. The fake
// child notes the TERM; told to, it then writes more than a pipe holds, takes
// a moment and ends ("done"); otherwise it goes on as if nothing happened.
// Like node (npm), it ignores SIGPIPE: the shell's word on its killed sleep
// to a closed standard error does not end it.
std::filesystem::path terminable_child(const TempDir& dir) {
  return write_script(dir.path(), "terminable",
                      "trap '' PIPE\n"
                      "notes=\"$1\"\n"
                      "trap 'echo term > \"$notes/term\"\n"
                      "  if [ \"$2\" = ends ]; then\n"
                      "    i=0; while [ $i -lt 3000 ]; do echo \"putting back line $i, long enough to fill a pipe\"; "
                      "i=$((i + 1)); done\n"
                      "    sleep 0.3; echo done > \"$notes/done\"; exit 3\n"
                      "  fi' TERM\n"
                      "echo $$ > \"$notes/pid\"\n"
                      "echo started\n"
                      "while :; do sleep 0.05; done\n");
}

TEST(Command, TerminateLetsTheChildEndWithinItsGraceAndKillsItAfter) {
  struct Case {
    const char* name;
    const char* mode;
    std::chrono::milliseconds grace;
  } cases[] = {{"ends in time", "ends", 60s}, {"goes on", "stays", 5s}};
  for (const auto& c : cases) {
    TempDir dir;
    RunOptions o;
    o.poll_interval = 50ms;
    std::vector<std::string> lines;
    o.on_line = [&](Stream, std::string_view line) {
      lines.emplace_back(line);
      if (line == "started") o.cancel.request();
    };
    Command cmd(terminable_child(dir).string());
    std::atomic<int> put_back{0};
    cmd.args({dir.path().string(), c.mode}).stop_gracefully(c.grace).after_kill([&] { ++put_back; });
    const auto start = std::chrono::steady_clock::now();
    auto out = run(cmd, o);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(out) << c.name;
    EXPECT_TRUE(out->cancelled) << c.name;
    EXPECT_TRUE(std::filesystem::exists(dir / "term")) << c.name << ": SIGTERM comes first";
    // What it wrote after the stop is not handed on.
    EXPECT_EQ(lines, std::vector<std::string>{"started"}) << c.name;
    const int pid = read_pid(dir / "pid");
    ASSERT_GT(pid, 1) << c.name;
    if (std::string(c.mode) == "ends") {
      // The run returns once the child has ended by itself, though it wrote
      // more than a pipe holds meanwhile.
      EXPECT_TRUE(std::filesystem::exists(dir / "done")) << c.name << ": killed before it ended";
      EXPECT_LT(took, c.grace) << c.name;
      EXPECT_EQ(put_back.load(), 0) << c.name << ": nothing to put back after its own end";
    } else {
      EXPECT_GE(took, c.grace) << c.name;
      EXPECT_FALSE(std::filesystem::exists(dir / "done")) << c.name;
      EXPECT_EQ(put_back.load(), 1) << c.name << ": what it left was not put back once";
    }
    EXPECT_TRUE(korvane_testing::wait_until_reaped(pid)) << c.name;
  }
}

// A task that stops waiting for a run cancels it: a child whose command asks
// for a grace is still given it, on the run's own thread.
TEST(Command, TerminateAlsoWhenTheTaskStopsWaiting) {
  TempDir dir;
  RunOptions o;
  Command cmd(terminable_child(dir).string());
  cmd.args({dir.path().string(), "ends"}).stop_gracefully(60s);
  auto waited = common::runtime::block_on(
      common::runtime::with_timeout(run_async(std::move(cmd), std::move(o)), std::chrono::seconds(5)));
  EXPECT_FALSE(waited.has_value());
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dir / "done"); }, 30s)) << "killed before it ended";
  EXPECT_TRUE(std::filesystem::exists(dir / "term"));
  EXPECT_TRUE(korvane_testing::wait_for_blocking_calls(30s));
}

// A child whose command asks for a grace, given up while it runs: SIGTERM
// first, SIGKILL once the grace has passed, reaped in the background.
TEST(Command, DroppedGracefulChildIsTerminatedThenKilled) {
  TempDir dir;
  int pid = -1;
  {
    Command cmd(terminable_child(dir).string());
    cmd.args({dir.path().string(), "stays"}).stop_gracefully(5s);
    auto child = spawn(cmd);
    ASSERT_TRUE(child);
    pid = child->id();
    EXPECT_EQ(korvane_testing::first_stdout_line(*child, 30s), "started");
  }
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dir / "term"); }, 30s));
  EXPECT_TRUE(eventually([&] { return !process_exists(pid); }, 60s));
}

TEST(Command, DroppedChildIsKilledAndReaped) {
  int pid = -1;
  {
    auto child = spawn(Command("/bin/sleep").arg("30"));
    ASSERT_TRUE(child);
    pid = child->id();
  }
  EXPECT_TRUE(eventually([&] { return !process_exists(pid); }));
}

TEST(Command, ReadLinesStopsAtItsDeadline) {
  auto child = spawn(Command("/bin/sh").args({"-c", "echo first; exec sleep 30"}));
  ASSERT_TRUE(child);
  SharedDeadline deadline;
  std::vector<std::string> lines;
  std::thread setter([&] {
    std::this_thread::sleep_for(200ms);
    deadline.set(std::chrono::steady_clock::now());
  });
  bool ended = read_lines(child->take_stdout(), child->take_stderr(),
                          [&](Stream, std::string_view l) { lines.emplace_back(l); }, deadline);
  setter.join();
  EXPECT_FALSE(ended);
  EXPECT_EQ(lines, std::vector<std::string>{"first"});
}

common::runtime::Task<std::string> echo_later(unsigned k) {
  Command cmd("/bin/sh");
  cmd.arg("-c").arg("sleep 0.3; echo " + std::to_string(k));
  auto run = run_async(std::move(cmd));
  auto out = co_await std::move(run);
  co_return out ? out->stdout_text : out.error().message();
}

TEST(Command, RunsFromATaskWithoutHoldingAWorker) {
  // More blocking runs at once than the pool has workers.
  auto n = std::thread::hardware_concurrency() + 4;
  auto results = common::runtime::block_on([](unsigned count) -> common::runtime::Task<std::vector<std::string>> {
    common::runtime::TaskSet<std::string> set;
    for (unsigned i = 0; i < count; ++i) {
      set.spawn(echo_later(i));
    }
    co_return co_await set.join_in_order();
  }(n));
  ASSERT_EQ(results.size(), n);
  for (unsigned i = 0; i < n; ++i) EXPECT_EQ(results[i], std::to_string(i) + "\n");
}

}  // namespace
