#include "previews/kill.hpp"
#include "previews/previews.hpp"
#include "process/registry.hpp"
#include "testing/fixtures.hpp"
#include "testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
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
  std::string bg_line;
  SharedDeadline deadline;
  deadline.set(std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
  read_lines(b->take_stdout(), {}, [&](Stream, std::string_view l) { bg_line = l; }, deadline);
  int bg = std::stoi(bg_line);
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

// Fake lsof, ps and kill that record their arguments in one file.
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
      "  123|456) echo '  5000' ;;\n"
      "  789) echo 6000 ;;\n"
      "esac\n");
  auto& store = SessionStore::global();
  store.insert("/p/a", {3000, 0});
  store.insert("/p/b", {3001, 0});
  store.insert("/p/c", {3002, 0});
  store.insert("/p/kept", {4000, 1});
  EXPECT_EQ(tracked_ports(), (std::vector<std::uint16_t>{3000, 3001, 3002}));
  shutdown_kill_all_ports();
  EXPECT_EQ(store.size(), 0u);
  EXPECT_EQ(tools.recorded(),
            "lsof -nP -ti tcp:3000 -sTCP:LISTEN\n"
            "lsof -nP -ti tcp:3001 -sTCP:LISTEN\n"
            "lsof -nP -ti tcp:3002 -sTCP:LISTEN\n"
            "ps -o pgid= -p 123\n"
            "ps -o pgid= -p 456\n"
            "ps -o pgid= -p 789\n"
            "kill -TERM -5000\n"
            "kill -TERM -6000\n"
            "kill -KILL -5000\n"
            "kill -KILL -6000\n");
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "[preview] shutdown: killing dev servers on ports [3000, 3001, 3002]",
                                "[preview] SIGTERM pgid=5000",
                                "[preview] SIGTERM pgid=6000",
                                "[preview] SIGKILL pgid=5000",
                                "[preview] SIGKILL pgid=6000",
                            }));
}

TEST(PreviewPorts, OwnGroupAndLowGroupsAreNeverSignalled) {
  korvane_testing::LogCapture log;
  FakeTools tools("printf '10\\n11\\n12\\n13\\n'\n",
                  "case \"$4\" in\n"
                  "  10) echo " + std::to_string(::getpgrp()) + " ;;\n"
                  "  11) echo 1 ;;\n"
                  "  12) echo 0 ;;\n"
                  "  13) ;;\n"
                  "esac\n");
  common::previews::kill::kill_pids_on_ports({8080, 8080});
  std::string calls = tools.recorded();
  EXPECT_EQ(calls.find("kill "), std::string::npos) << calls;
  EXPECT_EQ(log.messages(), std::vector<std::string>{"[preview] kill: no process groups resolved for pids [10, 11, 12, 13]"});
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
