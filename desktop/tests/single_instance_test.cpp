#include "framework/single_instance.hpp"
#include "testing/fixtures.hpp"
#include "testing/log_capture.hpp"
#include "testing/namespaces.hpp"
#include "testing/private_tmp.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <future>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace korvane_desktop::framework::single_instance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SingleInstanceMessage, EncodesAndDecodes) {
  using namespace std::string_literals;
  struct Case {
    Message message;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {{"/home/u", {"/usr/bin/korvane-desktop"}}, "/home/u\0\0/usr/bin/korvane-desktop"s},
      {{"/home/u", {"/bin/k", "--flag", "a b"}}, "/home/u\0\0/bin/k\0--flag\0a b"s},
      {{"", {"/bin/k"}}, "\0\0/bin/k"s},
      {{"/w", {}}, "/w\0\0"s},
      {{"/w", {"/bin/k", "", "x"}}, "/w\0\0/bin/k\0\0x"s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.message), c.bytes);
    auto back = decode(c.bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->cwd, c.message.cwd);
    EXPECT_EQ(back->args, c.message.args);
  }
  // Split at the FIRST pair: an empty argument after the program path makes a
  // second pair that belongs to the arguments.
  auto odd = decode("/w\0\0/bin/k\0\0x"s);
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->cwd, "/w");
  EXPECT_EQ(odd->args, (std::vector<std::string>{"/bin/k", "", "x"}));
  EXPECT_FALSE(decode("no separator"));
  EXPECT_FALSE(decode(""));
}

TEST(SingleInstanceMessage, IsBoundedInSize) {
  Message big{"/w", {"/bin/k", std::string(kMaxMessageBytes, 'a'), "tail"}};
  std::string bytes = encode(big);
  EXPECT_LE(bytes.size(), kMaxMessageBytes);
  auto back = decode(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args, (std::vector<std::string>{"/bin/k"}));
}

// Records the messages the first instance receives.
struct Inbox {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Message> messages;
  Callback callback() {
    return [this](Message msg) {
      std::lock_guard l(m);
      messages.push_back(std::move(msg));
      cv.notify_all();
    };
  }
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock l(m);
    return cv.wait_for(l, timeout, [&] { return messages.size() >= n; });
  }
};

sockaddr_un unix_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  return addr;
}

// A stream socket at `path`, bound (not listening) or connected by `attach`;
// -1 when that failed.
int socket_at(const fs::path& path, int (*attach)(int, const sockaddr*, socklen_t)) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const sockaddr_un addr = unix_address(path);
  if (attach(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int bound_socket(const fs::path& path) { return socket_at(path, ::bind); }
int raw_connect(const fs::path& path) { return socket_at(path, ::connect); }

TEST(SingleInstanceGuard, FirstListensSecondHandsOver) {
  korvane_testing::TempDir dir;
  const fs::path path = dir / "k_si.sock";
  Inbox inbox;
  auto first = Startup::check(path, {"/a", {"/bin/k"}}, inbox.callback());
  ASSERT_EQ(first.outcome, Startup::Outcome::First);
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No private name is left next to it.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1u);

  auto second = Startup::check(path, {"/b", {"/bin/k", "--x"}}, {});
  EXPECT_EQ(second.outcome, Startup::Outcome::HandedOver);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.messages[0].cwd, "/b");
  EXPECT_EQ(inbox.messages[0].args, (std::vector<std::string>{"/bin/k", "--x"}));

  first.guard->stop();
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  // With the first gone, the next launch becomes the first.
  auto third = Startup::check(path, {"/c", {}}, {});
  EXPECT_EQ(third.outcome, Startup::Outcome::First);
}

TEST(SingleInstanceGuard, StaleSocketOfOursIsReplaced) {
  korvane_testing::TempDir dir;
  const fs::path path = dir / "k_si.sock";
  {
    // A socket file whose owner is gone.
    int fd = bound_socket(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  Inbox inbox;
  auto first = Startup::check(path, {}, inbox.callback());
  EXPECT_EQ(first.outcome, Startup::Outcome::First);
  EXPECT_EQ(Startup::check(path, {"/x", {"/bin/k"}}, {}).outcome, Startup::Outcome::HandedOver);
  EXPECT_TRUE(inbox.wait_for(1));
}

TEST(SingleInstanceGuard, SomethingElseAtThePathIsLeftAlone) {
  korvane_testing::TempDir dir;
  const fs::path path = dir / "k_si.sock";
  korvane_testing::write_file(path, "not a socket");
  auto r = Startup::check(path, {}, {});
  EXPECT_EQ(r.outcome, Startup::Outcome::Unguarded);
  EXPECT_EQ(korvane_testing::read_file(path), "not a socket");
}

TEST(SingleInstanceGuard, BadClientsDoNotStopTheListener) {
  korvane_testing::TempDir dir;
  const fs::path path = dir / "k_si.sock";
  Inbox inbox;
  auto first = Startup::check(path, {}, inbox.callback());
  ASSERT_EQ(first.outcome, Startup::Outcome::First);

  // Too long: dropped.
  int big = raw_connect(path);
  ASSERT_GE(big, 0);
  std::string junk(kMaxMessageBytes + 10, 'x');
  junk.replace(0, 2, std::string("\0\0", 2));
  ::send(big, junk.data(), junk.size(), MSG_NOSIGNAL);
  ::shutdown(big, SHUT_WR);
  // No separator: dropped.
  int bad = raw_connect(path);
  ASSERT_GE(bad, 0);
  ::send(bad, "abc", 3, MSG_NOSIGNAL);
  ::shutdown(bad, SHUT_WR);
  // Silent: dropped when its time is up.
  int silent = raw_connect(path);
  ASSERT_GE(silent, 0);

  EXPECT_EQ(Startup::check(path, {"/ok", {"/bin/k"}}, {}).outcome, Startup::Outcome::HandedOver);
  ASSERT_TRUE(inbox.wait_for(1, kMessageTimeout * 3));
  EXPECT_EQ(inbox.messages.size(), 1u);
  EXPECT_EQ(inbox.messages[0].cwd, "/ok");
  ::close(big);
  ::close(bad);
  ::close(silent);
}

// Something at the socket path that is not this user's own socket file is
// never connected to: the launch is not handed to whatever it leads to, and
// the program starts on its own, leaving the thing in place.
TEST(SingleInstanceGuard, OnlyOurOwnSocketFileIsConnectedTo) {
  korvane_testing::TempDir dir;
  const fs::path path = dir / "k_si.sock";
  // Another socket of ours, listening elsewhere, that a planted link could
  // lead a second launch to.
  Inbox elsewhere;
  auto other = Startup::check(dir / "other.sock", {}, elsewhere.callback());
  ASSERT_EQ(other.outcome, Startup::Outcome::First);

  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"link to our socket", [&] { fs::create_symlink(dir / "other.sock", path); }},
      {"relative link to our socket", [&] { fs::create_symlink("other.sock", path); }},
      {"dangling link", [&] { fs::create_symlink(dir / "missing.sock", path); }},
      {"link to a link", [&] {
         fs::create_symlink(dir / "other.sock", dir / "hop");
         fs::create_symlink(dir / "hop", path);
       }},
      {"socket of another user", [&] {
         int fd = bound_socket(path);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::listen(fd, 4), 0);
         ASSERT_EQ(::lchown(path.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)), 0);
         // Kept open (and listening) until the end of the test program.
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "socket of another user" && ::geteuid() != 0) continue;  // needs chown
    fs::remove(path);
    fs::remove(dir / "hop");
    c.plant();
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);

    auto r = Startup::check(path, {"/second", {"/bin/k"}}, {});
    EXPECT_EQ(r.outcome, Startup::Outcome::Unguarded);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "missing.sock")));
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
  }
  EXPECT_FALSE(elsewhere.wait_for(1, 300ms));
  EXPECT_TRUE(elsewhere.messages.empty());
}

// Connects without sending anything; the connection stays open.
int idle_connection(const fs::path& path) {
  int fd = raw_connect(path);
  EXPECT_GE(fd, 0);
  return fd;
}

TEST(SingleInstanceGuard, IdleConnectionsDoNotDelayASecondLaunch) {
  korvane_testing::TempDir dir;
  const fs::path path = dir / "k_si.sock";
  Inbox inbox;
  auto first = Startup::check(path, {}, inbox.callback());
  ASSERT_EQ(first.outcome, Startup::Outcome::First);
  std::vector<int> idle;
  for (int i = 0; i < 20; ++i) idle.push_back(idle_connection(path));
  std::this_thread::sleep_for(100ms);  // the listener has taken them up

  const auto launched = std::chrono::steady_clock::now();
  EXPECT_EQ(Startup::check(path, {"/real", {"/bin/k"}}, {}).outcome, Startup::Outcome::HandedOver);
  // Served at once, not after the idle connections' time limits.
  ASSERT_TRUE(inbox.wait_for(1, kMessageTimeout / 2));
  EXPECT_LT(std::chrono::steady_clock::now() - launched, kMessageTimeout / 2);
  EXPECT_EQ(inbox.messages[0].cwd, "/real");
  for (int fd : idle) ::close(fd);
}

TEST(SingleInstanceGuard, PastTheBoundConnectionsWaitTheirTurn) {
  korvane_testing::TempDir dir;
  const fs::path path = dir / "k_si.sock";
  Inbox inbox;
  auto first = Startup::check(path, {}, inbox.callback());
  ASSERT_EQ(first.outcome, Startup::Outcome::First);
  std::vector<int> idle;
  for (int i = 0; i < kMaxConcurrentConnections + 4; ++i) idle.push_back(idle_connection(path));

  // The bound is full of idle connections: the launch waits in the backlog
  // until their time is up, then is served.
  EXPECT_EQ(Startup::check(path, {"/late", {"/bin/k"}}, {}).outcome, Startup::Outcome::HandedOver);
  ASSERT_TRUE(inbox.wait_for(1, kMessageTimeout * 3));
  EXPECT_EQ(inbox.messages[0].cwd, "/late");
  for (int fd : idle) ::close(fd);
}

// An instance that never accepts (hung, or its backlog full) does not hold a
// second launch: the connect gives up after its limit and the program starts.
TEST(SingleInstanceGuard, ConnectingHasATimeLimit) {
  korvane_testing::TempDir dir;
  const fs::path path = dir / "k_si.sock";
  int listener = bound_socket(path);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  const sockaddr_un addr = unix_address(path);
  // Fill the backlog.
  std::vector<int> queued;
  for (int i = 0; i < 64; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd);
      break;
    }
    queued.push_back(fd);
  }

  auto done = std::make_shared<std::promise<Startup::Outcome>>();
  auto outcome = done->get_future();
  std::thread([done, path] { done->set_value(Startup::check(path, {"/w", {"/bin/k"}}, {}).outcome); }).detach();
  ASSERT_EQ(outcome.wait_for(kConnectTimeout * 3), std::future_status::ready) << "the connect did not give up";
  EXPECT_EQ(outcome.get(), Startup::Outcome::Unguarded);
  for (int fd : queued) ::close(fd);
  ::close(listener);
}

// Another user's socket, file or folder at the name every user once shared,
// "/tmp/{}_si.sock", and even at this user's own name in /tmp: two launches
// of this user still meet, in /run/user/<uid> or in the program's folder in
// the data folder. Only where neither can be had does the last resort, the
// name in /tmp with the user's id, come into play: then another user's
// thing there makes the launch run without the guard, and the log says
// where and why. /tmp and /run/user are the test's own.
TEST(SingleInstanceGuard, AnotherUsersThingsInTmpNeverTurnTheGuardOff) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand things to another user";
  if (!korvane_testing::in_private_tmp()) return;
  if (!fs::is_directory("/run/user")) GTEST_SKIP() << "no /run/user on this machine";
  const std::string id = "dev.korvane.desktop";
  const fs::path shared = "/tmp/dev_korvane_desktop_si.sock";
  const fs::path own = "/tmp/dev_korvane_desktop_si-" + std::to_string(::geteuid()) + ".sock";
  const fs::path login = "/run/user/" + std::to_string(::geteuid());
  korvane_testing::TempDir home("si-home");
  // A home on a long mount path: the socket's path in it does not fit a
  // socket address (108 bytes).
  const fs::path long_home = home / std::string(100, 'h');
  fs::create_directory(long_home);

  struct Thing {
    const char* name;
    std::function<void(const fs::path&)> plant;
  };
  std::vector<int> held;  // the other user's listening sockets, open to the end
  const std::vector<Thing> things = {
      {"a listening socket", [&](const fs::path& p) {
         const int fd = bound_socket(p);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::listen(fd, 4), 0);
         held.push_back(fd);
       }},
      {"a file", [](const fs::path& p) { korvane_testing::write_file(p, "x", 0600); }},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
  };
  enum class Place { Login, RunDir, Unguarded };
  struct Case {
    const char* name;
    bool login_runtime;
    bool data_folder_ours;
    std::vector<fs::path> planted_at;
    Place meets;
    bool long_home = false;
    // The data folder's, as the umask 002 of user private groups makes it
    // (the user's group is the user's alone).
    mode_t data_mode = 0755;
  };
  const std::vector<Case> cases = {
      {"no login runtime folder, the shared name taken", false, true, {shared}, Place::RunDir},
      {"login runtime folder, both names in /tmp taken", true, true, {shared, own}, Place::Login},
      {"no login runtime folder, the user's own name in /tmp taken", false, true, {own}, Place::RunDir},
      {"the data folder another user's, the user's own name in /tmp taken", false, false, {own},
       Place::Unguarded},
      {"no login runtime folder, a long home, the user's own name in /tmp taken", false, true, {own},
       Place::RunDir, true},
      {"a long home, login runtime folder", true, true, {own}, Place::Login, true},
      {"no login runtime folder, the data folder writable by the user's group", false, true, {own}, Place::RunDir,
       false, 0775},
  };
  for (const auto& c : cases) {
    for (const auto& thing : things) {
      SCOPED_TRACE(std::string(c.name) + ": " + thing.name);
      const fs::path data = (c.long_home ? long_home : home.path()) / ".korvane";
      const fs::path run_dir = data / "run";
      for (const auto& at : {shared, own, login, data}) fs::remove_all(at);
      if (c.login_runtime) {
        fs::create_directory(login);
        ::chmod(login.c_str(), 0700);
      }
      fs::create_directory(data);
      ::chmod(data.c_str(), c.data_mode);
      if (!c.data_folder_ours) ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
      for (const auto& at : c.planted_at) {
        thing.plant(at);
        ASSERT_EQ(::lchown(at.c_str(), 65534, 65534), 0);
      }
      korvane_testing::ScopedEnv env("XDG_RUNTIME_DIR", std::nullopt);
      korvane_testing::LogCapture log;
      Inbox inbox;
      auto first = Startup::check(socket_path(id, run_dir), {"/a", {"/bin/k"}}, inbox.callback());
      if (c.meets == Place::Unguarded) {
        EXPECT_EQ(first.outcome, Startup::Outcome::Unguarded);
        const auto messages = log.messages();
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back(), "single_instance failed to listen to other processes - launching normally: \"" +
                                       own.string() + "\" cannot be used: it belongs to another user");
        EXPECT_EQ(log.events().back().level, common::logging::Level::Error);
        EXPECT_FALSE(fs::exists(run_dir)) << "made in another user's data folder";
        continue;
      }
      ASSERT_EQ(first.outcome, Startup::Outcome::First);
      EXPECT_EQ(first.guard->path(), (c.meets == Place::Login ? login : run_dir) / "dev_korvane_desktop_si.sock");
      EXPECT_EQ(Startup::check(socket_path(id, run_dir), {"/b", {"/bin/k", "--x"}}, {}).outcome,
                Startup::Outcome::HandedOver);
      ASSERT_TRUE(inbox.wait_for(1));
      EXPECT_EQ(inbox.messages[0].cwd, "/b");
      first.guard->stop();
      for (const auto& at : c.planted_at) {
        struct stat st {};
        EXPECT_EQ(::lstat(at.c_str(), &st), 0) << at << " was removed";
        EXPECT_EQ(st.st_uid, 65534u) << at;
      }
    }
  }
  for (int fd : held) ::close(fd);
}

// A launch whose environment names the runtime folder (the desktop) and one
// whose environment does not (a terminal after `su -l`, ssh, cron) meet, in
// either order: the second hands over to the first. With /run/user/<uid>
// they meet there, without it in the program's folder in the data folder,
// whatever folder XDG_RUNTIME_DIR names. As root and as a second user;
// /tmp and /run/user are the test's own.
void launches_meet_whatever_the_environment(bool login_runtime) {
  const std::string id = "dev.korvane.desktop";
  const fs::path login = "/run/user/" + std::to_string(::geteuid());
  ASSERT_EQ(fs::is_directory(login), login_runtime);
  korvane_testing::TempDir tmp("si-launches");
  const fs::path run_dir = tmp / "home/.korvane/run";
  fs::create_directories(run_dir.parent_path());
  const fs::path elsewhere = tmp / "runtime";
  fs::create_directory(elsewhere);
  ::chmod(elsewhere.c_str(), 0700);
  const std::optional<std::string> with = login_runtime ? login.string() : elsewhere.string();
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> orders = {
      {with, std::nullopt}, {std::nullopt, with}, {with, std::string("relative/runtime")}};
  for (const auto& [first_env, second_env] : orders) {
    SCOPED_TRACE("first XDG_RUNTIME_DIR=" + first_env.value_or("(unset)") +
                 ", second XDG_RUNTIME_DIR=" + second_env.value_or("(unset)"));
    Inbox inbox;
    std::optional<Startup> first;
    {
      korvane_testing::ScopedEnv env("XDG_RUNTIME_DIR", first_env);
      first.emplace(Startup::check(socket_path(id, run_dir), {"/first", {"/bin/k"}}, inbox.callback()));
    }
    ASSERT_EQ(first->outcome, Startup::Outcome::First);
    EXPECT_EQ(first->guard->path(), (login_runtime ? login : run_dir) / "dev_korvane_desktop_si.sock");
    {
      korvane_testing::ScopedEnv env("XDG_RUNTIME_DIR", second_env);
      EXPECT_EQ(Startup::check(socket_path(id, run_dir), {"/second", {"/bin/k"}}, {}).outcome,
                Startup::Outcome::HandedOver);
    }
    ASSERT_TRUE(inbox.wait_for(1));
    EXPECT_EQ(inbox.messages[0].cwd, "/second");
    first->guard->stop();
  }
}

TEST(SingleInstanceGuard, LaunchesWithAndWithoutTheRuntimeVariableMeet) {
  if (korvane_testing::in_second_user_rerun()) {
    launches_meet_whatever_the_environment(std::getenv("KORVANE_TEST_LOGIN_RUNTIME") != nullptr);
    return;
  }
  if (!korvane_testing::in_private_tmp()) return;
  if (!fs::is_directory("/run/user")) GTEST_SKIP() << "no /run/user on this machine";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make the users' runtime folders";
  for (const bool login_runtime : {false, true}) {
    SCOPED_TRACE(login_runtime ? "with /run/user/<uid>" : "without /run/user/<uid>");
    for (const unsigned user : {0u, korvane_testing::kSecondUser}) {
      const fs::path login = "/run/user/" + std::to_string(user);
      fs::remove_all(login);
      if (!login_runtime) continue;
      fs::create_directory(login);
      ::chmod(login.c_str(), 0700);
      ASSERT_EQ(::chown(login.c_str(), user, user), 0);
    }
    launches_meet_whatever_the_environment(login_runtime);
    std::map<std::string, std::optional<std::string>> env;
    if (login_runtime) env["KORVANE_TEST_LOGIN_RUNTIME"] = std::string("1");
    const auto other =
        korvane_testing::rerun_as_second_user("SingleInstanceGuard.LaunchesWithAndWithoutTheRuntimeVariableMeet", env);
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->passed) << other->output;
  }
}

// Two users of one machine, neither with a runtime folder nor a data folder
// to meet in, so both at the last resort, names in /tmp: each has a guard
// of their own, whoever launches first, and a launch of one never reaches
// the other's instance. The second user is a real one (uid 65534) running
// this test program. /tmp is the test's own.
TEST(SingleInstanceGuard, TwoUsersEachHaveTheirOwnGuard) {
  const std::string id = "dev.korvane.desktop";
  const fs::path ready = "/tmp/second-user-listens";
  const fs::path go = "/tmp/second-user-may-go";
  if (korvane_testing::in_second_user_rerun()) {
    Inbox inbox;
    auto first = Startup::check(socket_path(id, {}), {"/second-user", {"/bin/k"}}, inbox.callback());
    ASSERT_EQ(first.outcome, Startup::Outcome::First);
    ASSERT_EQ(Startup::check(socket_path(id, {}), {"/second-user-again", {"/bin/k"}}, {}).outcome,
              Startup::Outcome::HandedOver);
    ASSERT_TRUE(inbox.wait_for(1));
    EXPECT_EQ(inbox.messages[0].cwd, "/second-user-again");
    if (std::getenv("KORVANE_TEST_HOLD_GUARD") != nullptr) {
      korvane_testing::write_file(ready, "");
      for (int i = 0; i < 600 && !fs::exists(go); ++i) std::this_thread::sleep_for(100ms);
      EXPECT_TRUE(fs::exists(go));
    }
    return;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as a second user";
  if (!korvane_testing::in_private_tmp()) return;
  const std::string test = "SingleInstanceGuard.TwoUsersEachHaveTheirOwnGuard";
  korvane_testing::ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt);

  {
    SCOPED_TRACE("this user first");
    Inbox inbox;
    auto first = Startup::check(socket_path(id, {}), {"/a", {"/bin/k"}}, inbox.callback());
    ASSERT_EQ(first.outcome, Startup::Outcome::First);
    const auto other = korvane_testing::rerun_as_second_user(test, {{"XDG_RUNTIME_DIR", std::nullopt}});
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->passed) << other->output;
    EXPECT_EQ(Startup::check(socket_path(id, {}), {"/b", {"/bin/k"}}, {}).outcome, Startup::Outcome::HandedOver);
    ASSERT_TRUE(inbox.wait_for(1));
    EXPECT_EQ(inbox.messages.size(), 1u);
    EXPECT_EQ(inbox.messages[0].cwd, "/b");
    first.guard->stop();
  }
  {
    SCOPED_TRACE("the second user first");
    auto other = std::async(std::launch::async, [&] {
      return korvane_testing::rerun_as_second_user(
          test, {{"XDG_RUNTIME_DIR", std::nullopt}, {"KORVANE_TEST_HOLD_GUARD", std::string("1")}});
    });
    while (!fs::exists(ready) && other.wait_for(100ms) != std::future_status::ready) {
    }
    ASSERT_TRUE(fs::exists(ready)) << "the second user's instance never listened";
    Inbox inbox;
    auto first = Startup::check(socket_path(id, {}), {"/a", {"/bin/k"}}, inbox.callback());
    const auto outcome = first.outcome;
    if (outcome == Startup::Outcome::First) {
      EXPECT_EQ(Startup::check(socket_path(id, {}), {"/b", {"/bin/k"}}, {}).outcome, Startup::Outcome::HandedOver);
      EXPECT_TRUE(inbox.wait_for(1));
    }
    korvane_testing::write_file(go, "");
    const auto result = other.get();
    EXPECT_EQ(outcome, Startup::Outcome::First);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->passed) << result->output;
  }
}

}  // namespace
}  // namespace korvane_desktop::framework::single_instance
