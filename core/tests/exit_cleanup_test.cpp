#include "previews/kill.hpp"
#include "previews/previews.hpp"
#include "process/registry.hpp"
#include "testing/fixtures.hpp"
#include "testing/log_capture.hpp"
#include "testing/namespaces.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace common::process;
using namespace common::process::registry;
using namespace common::previews;
using korvane_testing::ScopedEnv;
using korvane_testing::TempDir;
using korvane_testing::write_script;

using korvane_testing::process_gone_within;

TEST(ChildRegistry, EmptyRegistryLogsOneLine) {
  // Children of earlier tests leave the registry once they are reaped.
  ASSERT_TRUE(korvane_testing::eventually([] { return ChildRegistry::global()->size() == 0; }, std::chrono::seconds(10)));
  korvane_testing::LogCapture log;
  ChildRegistry::global()->kill_all();
  EXPECT_EQ(log.messages(), std::vector<std::string>{"[child-registry] kill_all: 0 child(ren)"});
  EXPECT_EQ(ChildRegistry::global(), ChildRegistry::global());
}

TEST(ChildRegistry, KillAllKillsEveryRegisteredChild) {
  korvane_testing::LogCapture log;
  auto registry = std::make_shared<ChildRegistry>();
  auto a = spawn(Command("/bin/sleep").arg("30"));
  auto b = spawn(Command("/bin/sh").args({"-c", "sleep 30 & echo $!; wait"}));
  auto done = spawn(Command("/bin/true"));
  ASSERT_TRUE(a && b && done);
  int pid_a = a->id(), pid_b = b->id();
  ASSERT_TRUE(done->wait());
  int bg = std::stoi(korvane_testing::first_stdout_line(*b));
  registry->insert(1, Entry{std::move(*a), "agent one", ProcessKind::AcpAgent});
  registry->insert(2, Entry{std::move(*b), "tunnel", ProcessKind::Tunnel});
  registry->insert(3, Entry{std::move(*done), "ended", ProcessKind::Pty});
  registry->kill_all();
  EXPECT_EQ(registry->size(), 0u);
  EXPECT_TRUE(process_gone_within(pid_a));
  EXPECT_TRUE(process_gone_within(pid_b));
  EXPECT_TRUE(process_gone_within(bg)) << "the child's own child must go too";

  auto m = log.messages();
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0], "[child-registry] kill_all: 3 child(ren)");
  std::vector<std::string> rest(m.begin() + 1, m.end());
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest[0], "[child-registry] killed id=1 kind=AcpAgent label=agent one pid=Some(" + std::to_string(pid_a) + ")");
  EXPECT_EQ(rest[1], "[child-registry] killed id=2 kind=Tunnel label=tunnel pid=Some(" + std::to_string(pid_b) + ")");
  EXPECT_EQ(rest[2], "[child-registry] start_kill failed id=3 label=ended: No such process");
}

// A child whose command asks for a stop grace (an npm install) gets SIGTERM
// and is waited for until it ends by itself or its grace has passed, then
// killed; the others are killed at once. The clean-up returns once all have
// ended.
TEST(ChildRegistry, KillAllGivesGracefulChildrenTheirGraceThenKills) {
  TempDir dir;
  // Notes the TERM in <folder>/term; "ends" then takes a moment and ends.
  const fs::path script = write_script(dir.path(), "terminable",
                                       "trap 'echo term > \"$1/term\"\n"
                                       "  [ \"$2\" = ends ] && { sleep 0.3; echo done > \"$1/done\"; exit 3; }' TERM\n"
                                       "echo started\n"
                                       "while :; do sleep 0.05; done\n");
  struct Child {
    std::string label;
    std::optional<std::chrono::milliseconds> grace;
    const char* mode;
    fs::path notes;
    int pid = -1;
  };
  std::vector<Child> children{{"puts back", std::chrono::seconds(60), "ends", dir / "a"},
                              {"stays", std::chrono::seconds(5), "stays", dir / "b"},
                              {"plain", std::nullopt, "ends", dir / "c"}};
  auto registry = std::make_shared<ChildRegistry>();
  for (std::size_t i = 0; i < children.size(); ++i) {
    auto& c = children[i];
    fs::create_directories(c.notes);
    Command cmd(script.string());
    cmd.args({c.notes.string(), c.mode});
    if (c.grace) cmd.stop_gracefully(*c.grace);
    auto child = spawn(cmd);
    ASSERT_TRUE(child);
    c.pid = child->id();
    // Its trap is set once it has said so.
    ASSERT_EQ(korvane_testing::first_stdout_line(*child, std::chrono::seconds(30)), "started") << c.label;
    registry->insert(i + 1, Entry{std::move(*child), c.label, ProcessKind::Tool});
  }
  korvane_testing::LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  registry->kill_all();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(registry->size(), 0u);
  EXPECT_GE(took, std::chrono::seconds(5)) << "the grace of the child that went on was not given";
  EXPECT_LT(took, std::chrono::seconds(60)) << "waited on after the child ended";
  EXPECT_TRUE(fs::exists(children[0].notes / "done")) << "killed before it had ended by itself";
  EXPECT_TRUE(fs::exists(children[1].notes / "term"));
  EXPECT_FALSE(fs::exists(children[2].notes / "term")) << "a child without a grace is killed at once";
  for (const auto& c : children) EXPECT_TRUE(korvane_testing::wait_until_reaped(c.pid)) << c.label;
  auto pid = [&](int i) { return "pid=Some(" + std::to_string(children[i].pid) + ")"; };
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "[child-registry] kill_all: 3 child(ren)",
                "[child-registry] terminating id=1 kind=Tool label=puts back " + pid(0) +
                    ": SIGKILL in 60000 ms unless it ends",
                "[child-registry] terminating id=2 kind=Tool label=stays " + pid(1) +
                    ": SIGKILL in 5000 ms unless it ends",
                "[child-registry] killed id=3 kind=Tool label=plain " + pid(2),
                "[child-registry] ended id=1 label=puts back after SIGTERM: exit status 3",
                "[child-registry] killed id=2 kind=Tool label=stays " + pid(1),
            }));
}

// A registered child that has ended and been reaped is never signalled,
// even while what it left behind keeps its group id in use (a child whose
// command leaves it out of the exit clean-up, so its group outlives it).
TEST(ChildRegistry, KillAllNeverSignalsAReapedChild) {
  korvane_testing::LogCapture log;
  auto registry = std::make_shared<ChildRegistry>();
  auto ended = spawn(Command("/bin/sh").args({"-c", "sleep 30 & echo $!"}).ends_with_program(false));
  ASSERT_TRUE(ended);
  const std::string bg_line = korvane_testing::first_stdout_line(*ended);
  ASSERT_TRUE(ended->wait());
  const int left_behind = std::stoi(bg_line);
  ASSERT_GT(left_behind, 1);
  registry->insert(7, Entry{std::move(*ended), "reaped", ProcessKind::ChannelPlugin});
  registry->kill_all();
  EXPECT_EQ(registry->size(), 0u);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"[child-registry] kill_all: 1 child(ren)",
                                                      "[child-registry] start_kill failed id=7 label=reaped: No such process"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(korvane_testing::process_alive(left_behind)) << "the reaped child's group id was signalled";
  // By its exact id, which is ours while it lives.
  if (korvane_testing::process_alive(left_behind)) ::kill(left_behind, SIGKILL);
  EXPECT_TRUE(process_gone_within(left_behind));
}

// Every child the runner starts is in the registry from its start until its
// exit is collected, so the exit clean-up reaches it; one whose command says
// so is left out.
TEST(ChildRegistry, EveryStartedChildIsTrackedUntilItsExitIsCollected) {
  auto registry = ChildRegistry::global();
  auto tracked = [&](int pid) {
    for (const auto& entry : registry->list()) {
      if (entry.pid == pid) return entry.label == "sleep" && entry.kind == ProcessKind::Tool;
    }
    return false;
  };
  auto child = spawn(Command("/bin/sleep").arg("30"));
  ASSERT_TRUE(child);
  EXPECT_TRUE(tracked(child->id()));
  ASSERT_TRUE(child->kill());
  ASSERT_TRUE(child->wait());
  EXPECT_FALSE(tracked(child->id()));

  auto left_out = spawn(Command("/bin/sleep").arg("30").ends_with_program(false));
  ASSERT_TRUE(left_out);
  EXPECT_FALSE(tracked(left_out->id()));
}

// Once closed (at exit), the registry ends every child that comes after at
// once: a scan moving on to its next probe starts nothing that outlives the
// program.
TEST(ChildRegistry, AClosedRegistryEndsWhatComesLater) {
  korvane_testing::LogCapture log;
  auto registry = std::make_shared<ChildRegistry>();
  auto before = spawn(Command("/bin/sleep").arg("30"));
  ASSERT_TRUE(before);
  const int pid_before = before->id();
  registry->track(*before, "before", ProcessKind::Tool);
  registry->close();
  registry->kill_all();
  auto after = spawn(Command("/bin/sleep").arg("30"));
  ASSERT_TRUE(after);
  const int pid_after = after->id();
  const auto id = registry->next_id();
  registry->track(*after, "after", ProcessKind::Tool);
  EXPECT_EQ(registry->size(), 0u);
  EXPECT_TRUE(process_gone_within(pid_before));
  EXPECT_TRUE(process_gone_within(pid_after));
  auto m = log.messages();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0], "[child-registry] kill_all: 1 child(ren)");
  EXPECT_EQ(m[1], "[child-registry] killed id=1 kind=Tool label=before pid=Some(" + std::to_string(pid_before) + ")");
  EXPECT_EQ(m[2], "[child-registry] closed: killed id=" + std::to_string(id + 1) + " label=after");
}

// close() waits for the starts admitted before it, and admits none after it
// has begun.
TEST(ChildRegistry, CloseWaitsForStartsUnderWayAndAdmitsNoneAfter) {
  auto registry = std::make_shared<ChildRegistry>();
  auto pass = registry->admit_start();
  ASSERT_TRUE(pass.has_value());
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    registry->close();
    closed = true;
  });
  ASSERT_TRUE(korvane_testing::eventually([&] { return registry->closed(); }));
  EXPECT_FALSE(registry->admit_start().has_value()) << "a start admitted while close() runs";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(closed.load()) << "close() returned while a start was under way";
  pass.reset();
  closer.join();
  EXPECT_TRUE(closed.load());
  EXPECT_FALSE(registry->admit_start().has_value());
}

// A program that exits as the desktop program does while six threads start
// children, many times over: every child it started is gone afterwards, and
// a start after the close is refused with a clear error. Each child records
// its pid in a file; a pid counts as a survivor only while its command line
// still names this test's folder (so a reused pid is never taken for it).
TEST(ChildRegistry, NoChildStartedAroundTheExitOutlivesIt) {
  TempDir dir("korvane-exit-starts");
  const fs::path pids = dir / "pids";
  fs::create_directories(pids);
  // The child starts a second one in its group, then waits.
  const fs::path script = write_script(dir.path(), "child.sh",
                                       ": > \"$(dirname \"$0\")/pids/$$\"\n"
                                       "if [ \"$1\" != inner ]; then /bin/sh \"$0\" inner & fi\n"
                                       "sleep 300\n");
  auto ours = [&](int pid) {
    if (pid < 2 || !korvane_testing::process_alive(pid)) return false;
    std::error_code ec;
    const fs::path cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
    if (!fs::exists(cmdline, ec)) return false;
    return korvane_testing::read_file(cmdline).find(dir.path().string()) != std::string::npos;
  };
  auto survivors = [&] {
    std::vector<int> left;
    for (const auto& entry : fs::directory_iterator(pids)) {
      const int pid = std::stoi(entry.path().filename().string());
      if (ours(pid)) left.push_back(pid);
    }
    return left;
  };

  for (int exit = 0; exit < 25; ++exit) {
    const int delay_ms = 30 + (exit * 37) % 150;
    auto out = run(Command(KORVANE_EXIT_WHILE_STARTING).args({script.string(), "6", std::to_string(delay_ms)}),
                   {.time_limit = std::chrono::seconds(60)});
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_TRUE(out->status.success()) << out->status.describe() << "\n" << out->stderr_text;
    EXPECT_EQ(out->stdout_text, "after close: cannot run /bin/sh: the program is exiting\n");
  }
  // The group kills are sent without waiting; give them time to land, and a
  // child that escaped time to record itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  korvane_testing::eventually([&] { return survivors().empty(); }, std::chrono::seconds(10));
  const auto left = survivors();
  std::size_t started = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(pids)) ++started;
  EXPECT_GT(started, 0u) << "no child started at all";
  EXPECT_TRUE(left.empty()) << left.size() << " of " << started << " children outlived their program";
  for (int pid : left) {
    if (ours(pid)) ::kill(pid, SIGKILL);
  }
}

// Fake lsof, ps and kill that record their arguments in one file. The kill
// program is there to show that it is never run: groups are signalled with
// the system call.
struct FakeTools {
  TempDir dir{"korvane-ports"};
  fs::path calls = dir / "calls";
  ScopedEnv path{"PATH", dir.path().string() + ":/usr/bin:/bin"};

  explicit FakeTools(const std::string& lsof_body, const std::string& ps_body) {
    std::string record = "echo \"$(basename \"$0\") $*\" >> \"" + calls.string() + "\"\n";
    write_script(dir.path(), "lsof", record + lsof_body);
    write_script(dir.path(), "ps", record + ps_body);
    write_script(dir.path(), "kill", record);
  }
  std::string recorded() const {
    std::error_code ec;
    return fs::exists(calls, ec) ? korvane_testing::read_file(calls) : std::string();
  }
};

// Stands in for the system call where the group ids come from fake tools
// and belong to no process of this test.
struct RecordedSignals {
  std::vector<std::string> sent;
  common::previews::kill::GroupSignal fn() {
    return [this](std::int32_t pgid, int sig) {
      sent.push_back(std::string(sig == SIGTERM ? "TERM" : sig == SIGKILL ? "KILL" : "other") + " " +
                     std::to_string(pgid));
    };
  }
};

TEST(PreviewPorts, EmptyStoreRunsNothing) {
  korvane_testing::LogCapture log;
  FakeTools tools("", "");
  shutdown_kill_all_ports();
  EXPECT_TRUE(log.messages().empty());
  EXPECT_EQ(tools.recorded(), "");
  EXPECT_EQ(SessionStore::global().size(), 0u);
}

TEST(PreviewPorts, TermThenKillEachGroupOnce) {
  korvane_testing::LogCapture log;
  FakeTools tools(
      "case \"$3\" in\n"
      "  tcp:3000) printf 'lsof: WARNING: can not stat\\n 456 \\r\\n123\\n' ;;\n"
      "  tcp:3001) printf '+456\\n' ;;\n"
      "  tcp:3002) printf '789\\nnot-a-pid\\n' ;;\n"
      "esac\n",
      "case \"$4\" in\n"
      "  123|456) echo '  15000' ;;\n"
      "  789) echo 16000 ;;\n"
      "esac\n");
  RecordedSignals signals;
  common::previews::kill::kill_pids_on_ports({3000, 3001, 3002}, signals.fn());
  EXPECT_EQ(tools.recorded(),
            "lsof -nP -ti tcp:3000 -sTCP:LISTEN\n"
            "lsof -nP -ti tcp:3001 -sTCP:LISTEN\n"
            "lsof -nP -ti tcp:3002 -sTCP:LISTEN\n"
            "ps -o pgid= -p 123\n"
            "ps -o pgid= -p 456\n"
            "ps -o pgid= -p 789\n");
  EXPECT_EQ(signals.sent, (std::vector<std::string>{"TERM 15000", "TERM 16000", "KILL 15000", "KILL 16000"}));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "[preview] SIGTERM pgid=15000",
                                "[preview] SIGTERM pgid=16000",
                                "[preview] SIGKILL pgid=15000",
                                "[preview] SIGKILL pgid=16000",
                            }));
}

TEST(PreviewPorts, OwnGroupAndLowGroupsAreNeverSignalled) {
  korvane_testing::LogCapture log;
  FakeTools tools("printf '10\\n11\\n12\\n13\\n14\\n'\n",
                  "case \"$4\" in\n"
                  "  10) echo " + std::to_string(::getpgrp()) + " ;;\n"
                  "  11) echo 1 ;;\n"
                  "  12) echo 0 ;;\n"
                  "  13) ;;\n"
                  "  14) echo -28349 ;;\n"
                  "esac\n");
  RecordedSignals signals;
  common::previews::kill::kill_pids_on_ports({8080, 8080}, signals.fn());
  EXPECT_TRUE(signals.sent.empty());
  std::string calls = tools.recorded();
  EXPECT_EQ(calls.find("kill "), std::string::npos) << calls;
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"[preview] kill: no process groups resolved for pids [10, 11, 12, 13, 14]"});
}

// The signalling itself refuses every id that is not a group of someone
// else's: signal 0 sends nothing, so even a fault here could harm nothing.
TEST(PreviewPorts, SignalGroupRefusesLowIdsAndOurOwnGroup) {
  using common::previews::kill::signal_group;
  for (std::int32_t pgid : {-28349, -1, 0, 1, static_cast<std::int32_t>(::getpgrp())}) {
    errno = 0;
    EXPECT_FALSE(signal_group(pgid, 0)) << pgid;
    EXPECT_EQ(errno, 0) << "no system call for " << pgid;
  }
  auto child = spawn(Command("/bin/sleep").arg("30"));
  ASSERT_TRUE(child);
  ASSERT_GE(child->id(), 2);
  EXPECT_TRUE(signal_group(child->id(), 0)) << "a child's own group can be signalled";
  ASSERT_TRUE(child->kill());
}

// The real thing: servers in groups of their own are stopped with their
// children, a process outside those groups lives on, and the exit hook's
// own group is left alone. The test runs in a pid namespace of its own
// when the machine allows it, so that no mistake can reach beyond it; the
// group ids are checked to be at least 2 before anything is signalled.
void stop_real_groups_on_ports() {
  // In a new namespace the pids are small; use up a few so that the group
  // ids have two digits, as the ids the kill program misreads do.
  for (int i = 0; i < 20; ++i) {
    auto filler = spawn(Command("/bin/true"));
    ASSERT_TRUE(filler);
    int id = filler->id();
    ASSERT_TRUE(filler->wait());
    if (id >= 10) break;
  }
  auto server = spawn(Command("/bin/sh").args({"-c", "sleep 30 & echo $!; wait"}));
  ASSERT_TRUE(server);
  const std::string bg_line = korvane_testing::first_stdout_line(*server);
  ASSERT_FALSE(bg_line.empty());
  const int server_pid = server->id();
  const int server_child = std::stoi(bg_line);
  auto sibling = spawn(Command("/bin/sleep").arg("30"));
  ASSERT_TRUE(sibling);
  const int sibling_pid = sibling->id();

  // lsof is faked (it names the server, its child and this test itself);
  // ps is the real one, so the group ids are the real ones.
  TempDir dir("korvane-ports");
  write_script(dir.path(), "lsof",
               "[ \"$3\" = tcp:4321 ] && printf '%s\\n' " + std::to_string(server_pid) + " " +
                   std::to_string(server_child) + " " + std::to_string(::getpid()) + "\n");
  ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
  auto pgid = common::previews::kill::pgid_for(static_cast<std::uint32_t>(server_pid));
  ASSERT_TRUE(pgid);
  ASSERT_GE(*pgid, 2);
  ASSERT_EQ(*pgid, server_pid);
  ASSERT_NE(*pgid, static_cast<std::int32_t>(::getpgrp()));
  ASSERT_EQ(common::previews::kill::pgid_for(static_cast<std::uint32_t>(server_child)), pgid);

  korvane_testing::LogCapture log;
  auto& store = SessionStore::global();
  store.insert("/p/server", {4321, 0});
  store.insert("/p/kept", {4322, 1});
  shutdown_kill_all_ports();
  EXPECT_EQ(store.size(), 0u);
  EXPECT_TRUE(process_gone_within(server_pid));
  EXPECT_TRUE(process_gone_within(server_child)) << "the server's own child must go too";
  EXPECT_TRUE(korvane_testing::process_alive(sibling_pid)) << "a process of another group was signalled";
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "[preview] shutdown: killing dev servers on ports [4321]",
                                "[preview] SIGTERM pgid=" + std::to_string(server_pid),
                                "[preview] SIGKILL pgid=" + std::to_string(server_pid),
                            }));
  ASSERT_TRUE(sibling->kill());
  (void)server->wait();
}

TEST(PreviewPortsRealGroups, StopsListeningGroupsAndSparesTheRest) {
  if (korvane_testing::in_rerun()) {
    ASSERT_TRUE(korvane_testing::namespace_is_new("pid"));
    stop_real_groups_on_ports();
    return;
  }
  // With /proc of its own, so that ps sees the namespace's pids.
  auto ns = korvane_testing::rerun_in_namespaces("PreviewPortsRealGroups.StopsListeningGroupsAndSparesTheRest",
                                                 {"--pid", "--fork", "--mount-proc"});
  if (!ns) {
    // No namespace here: the same steps in this process, where every group
    // signalled is one this test started.
    stop_real_groups_on_ports();
    return;
  }
  EXPECT_TRUE(ns->passed) << ns->output;
}

TEST(PreviewPorts, NothingListeningLogsOnlyTheShutdownLine) {
  korvane_testing::LogCapture log;
  FakeTools tools("exit 1\n", "");
  SessionStore::global().insert("/p", {3000, 0});
  shutdown_kill_all_ports();
  EXPECT_EQ(log.messages(), std::vector<std::string>{"[preview] shutdown: killing dev servers on ports [3000]"});
  EXPECT_EQ(tools.recorded(), "lsof -nP -ti tcp:3000 -sTCP:LISTEN\n");
}

TEST(PreviewPorts, MissingToolsCountAsNoOutput) {
  korvane_testing::LogCapture log;
  TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  common::previews::kill::kill_pids_on_ports({3000});
  EXPECT_TRUE(log.messages().empty());
  EXPECT_EQ(common::previews::kill::pgid_for(1), std::nullopt);
}

TEST(PreviewPorts, OutputReaders) {
  using common::previews::kill::parse_lsof_pids;
  using common::previews::kill::parse_pgid;
  EXPECT_EQ(parse_lsof_pids("1\r\n +2 \nx\n-3\n4294967295\n4294967296\n\xff\n"),
            (std::vector<std::uint32_t>{1, 2, 4294967295u}));
  struct Case {
    std::string text;
    std::optional<std::int32_t> pgid;
  } cases[] = {{" 42\n", 42}, {"+7", 7}, {"-5", -5}, {"", std::nullopt}, {"12 13", std::nullopt},
               {"2147483648", std::nullopt}, {"\xff" "1", std::nullopt}, {"+-1", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_pgid(c.text), c.pgid) << c.text;
}

}  // namespace
