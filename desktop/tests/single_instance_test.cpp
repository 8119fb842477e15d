#include "framework/single_instance.hpp"
#include "testing/fixtures.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <functional>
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

TEST(SingleInstancePath, ReplacesDotsAndDashes) {
  EXPECT_EQ(socket_path("dev.korvane.desktop"), fs::path("/tmp/dev_korvane_desktop_si.sock"));
  EXPECT_EQ(socket_path("a-b.c-d"), fs::path("/tmp/a_b_c_d_si.sock"));
}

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

}  // namespace
}  // namespace korvane_desktop::framework::single_instance
