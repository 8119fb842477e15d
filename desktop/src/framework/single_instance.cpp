#include "framework/single_instance.hpp"

#include "runtime/semaphore.hpp"
#include "runtime/task.hpp"
#include "support/unique_fd.hpp"
#include "support/user_dirs.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include "logging/logging.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace korvane_desktop::framework::single_instance {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kModule = "korvane_desktop::framework::single_instance";

namespace {

using common::UniqueFd;

std::string errno_text(int err) { return std::strerror(err); }

bool fits_an_address(const fs::path& path) { return path.native().size() < sizeof(sockaddr_un::sun_path); }

common::Result<sockaddr_un> address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (!fits_an_address(path)) return common::Error(fmt::format("socket path too long: {}", p));
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

// The private name a new socket is bound under before it takes `path`.
fs::path private_name(const fs::path& path, long pid) {
  fs::path tmp = path;
  tmp += fmt::format(".{}.tmp", pid);
  return tmp;
}
// The largest process id Linux hands out.
constexpr long kLargestPid = 4194304;

// The folder's entries reached through a descriptor of it.
fs::path through_descriptor(int folder) { return fs::path("/proc/self/fd") / std::to_string(folder); }

// An address that reaches `path`, and what holds it: a path too long for a
// socket address (a home on a long mount path) is reached through a
// descriptor of its folder, "/proc/self/fd/<n>/<name>", the folder opened
// without following a link and checked to be the user's alone.
struct Reach {
  sockaddr_un addr{};
  UniqueFd folder;
};

common::Result<Reach> reach(const fs::path& path) {
  Reach out;
  if (fits_an_address(path)) {
    KORVANE_TRY(out.addr, address(path));
    return out;
  }
  const fs::path parent = path.parent_path();
  out.folder = UniqueFd(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (out.folder.get() < 0) return common::Error(fmt::format("opening \"{}\": {}", parent.string(), errno_text(errno)));
  struct stat st {};
  if (::fstat(out.folder.get(), &st) != 0) return common::Error(errno_text(errno));
  if (auto why = common::user_dirs::not_private_because(st)) {
    return common::Error(fmt::format("\"{}\" cannot be used: {}", parent.string(), *why));
  }
  KORVANE_TRY(out.addr, address(through_descriptor(out.folder.get()) / path.filename()));
  return out;
}

// The peer's user id is ours.
bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

// A socket file at `path` that belongs to this user.
bool ours(const fs::path& path, ino_t* inode = nullptr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (inode) *inode = st.st_ino;
  return S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid();
}

// Why what stands at `path` is not a socket file of this user, in words for
// the log.
std::string why_not_ours(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno_text(errno);
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (st.st_uid != ::geteuid()) return "it belongs to another user";
  if (S_ISDIR(st.st_mode)) return "it is a directory";
  if (!S_ISSOCK(st.st_mode)) return "it is not a socket";
  return "it was replaced while starting";
}

enum class Connect { Connected, Absent, Failed };

struct ConnectResult {
  Connect kind;
  UniqueFd fd;
  std::string error;
};

// Connects a non-blocking socket to `addr` within kConnectTimeout. A full
// backlog (EAGAIN) is tried again until then.
int connect_within_limit(int fd, const sockaddr_un& addr) {
  const auto deadline = Clock::now() + kConnectTimeout;
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(sockaddr_un)) == 0) return 0;
    const int err = errno;
    if (err == EINTR) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (err == EAGAIN) {
      if (left <= 0) return ETIMEDOUT;
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 20)));
      continue;
    }
    if (err != EINPROGRESS) return err;
    pollfd p{fd, POLLOUT, 0};
    int r = -1;
    do {
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (wait <= 0) return ETIMEDOUT;
      r = ::poll(&p, 1, static_cast<int>(wait));
    } while (r < 0 && errno == EINTR);
    if (r < 0) return errno;
    if (r == 0) return ETIMEDOUT;
    int so_error = 0;
    socklen_t len = sizeof(so_error);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return errno;
    return so_error;
  }
}

ConnectResult try_connect(const fs::path& path) {
  // Only a socket file of this user counts, never a link: a link planted at
  // the path by someone else could lead to another socket of ours and take
  // the launch. The file is held open while it is checked and connected to
  // through that handle, so it cannot be swapped in between.
  UniqueFd at(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (at.get() < 0) {
    const int err = errno;
    if (err == ENOENT) return {Connect::Absent, UniqueFd(), errno_text(err)};
    return {Connect::Failed, UniqueFd(), errno_text(err)};
  }
  struct stat st {};
  if (::fstat(at.get(), &st) != 0) return {Connect::Failed, UniqueFd(), errno_text(errno)};
  if (S_ISLNK(st.st_mode)) return {Connect::Absent, UniqueFd(), "the socket path is a link"};
  if (!S_ISSOCK(st.st_mode)) return {Connect::Absent, UniqueFd(), "the socket path is not a socket"};
  if (st.st_uid != ::geteuid()) return {Connect::Absent, UniqueFd(), "socket belongs to another user"};

  const fs::path held = through_descriptor(at.get());
  std::error_code ec;
  const bool via_handle = fs::exists(held, ec);
  auto addr = address(via_handle ? held : path);
  if (!addr) return {Connect::Failed, UniqueFd(), addr.error().message()};
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return {Connect::Failed, UniqueFd(), errno_text(errno)};
  if (const int err = connect_within_limit(fd.get(), *addr); err != 0) {
    if (err == ECONNREFUSED || err == ENOENT) return {Connect::Absent, UniqueFd(), errno_text(err)};
    if (err == ETIMEDOUT) return {Connect::Failed, UniqueFd(), "timed out connecting to the running instance"};
    return {Connect::Failed, UniqueFd(), errno_text(err)};
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return {Connect::Failed, UniqueFd(), errno_text(errno)};
  }
  // A socket of another user counts as absent.
  if (!same_user(fd.get())) return {Connect::Absent, UniqueFd(), "socket belongs to another user"};
  return {Connect::Connected, std::move(fd), {}};
}

common::Result<void> send_all(int fd, std::string_view bytes) {
  timeval tv{};
  tv.tv_sec = kMessageTimeout.count() / 1000;
  tv.tv_usec = static_cast<long>((kMessageTimeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::Error(errno_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
  return common::ok();
}

}  // namespace

fs::path socket_path(std::string_view identifier, const fs::path& run_dir) {
  std::string name(identifier);
  for (char& c : name)
    if (c == '.' || c == '-') c = '_';
  name += "_si";
  if (auto folder = common::user_dirs::run_folder(run_dir); !folder) {
    common::logging::warn(kModule, "single_instance: cannot meet other launches in a folder of the user's own: {}",
                          folder.error().message());
  } else if (std::error_code ec; !fits_an_address(private_name(*folder / (name + ".sock"), kLargestPid)) &&
                                 !fs::is_directory("/proc/self/fd", ec)) {
    common::logging::warn(kModule, "single_instance: the socket path in {} is too long, and /proc is not there",
                          folder->string());
  } else {
    return *folder / (name + ".sock");
  }
  return fs::path("/tmp") / (common::user_dirs::with_user_id(name) + ".sock");
}

std::string encode(const Message& message) {
  std::string out = message.cwd;
  out.append("\0\0", 2);
  bool first = true;
  for (const auto& arg : message.args) {
    std::size_t extra = arg.size() + (first ? 0 : 1);
    if (out.size() + extra > kMaxMessageBytes) break;
    if (!first) out.push_back('\0');
    out += arg;
    first = false;
  }
  return out;
}

common::Result<Message> decode(std::string_view bytes) {
  auto sep = bytes.find(std::string_view("\0\0", 2));
  if (sep == std::string_view::npos) return common::Error("message without a working directory separator");
  Message m;
  m.cwd = std::string(bytes.substr(0, sep));
  std::string_view rest = bytes.substr(sep + 2);
  if (rest.empty()) return m;
  for (;;) {
    auto nul = rest.find('\0');
    m.args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return m;
}

// ---- Guard ----

struct Guard::State {
  fs::path path;
  ino_t inode = 0;
  int listen_fd = -1;
  std::atomic<bool> stopped{false};
  Callback on_message;
  // A unit per connection being read.
  common::runtime::Semaphore slots{kMaxConcurrentConnections};
};

Guard::Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
Guard::~Guard() { stop(); }
const fs::path& Guard::path() const { return state_->path; }

void Guard::stop() {
  if (state_->stopped.exchange(true)) return;
  ino_t inode = 0;
  if (ours(state_->path, &inode) && inode == state_->inode) ::unlink(state_->path.c_str());
  // Wakes the pending accept; the listener then closes the socket.
  ::shutdown(state_->listen_fd, SHUT_RDWR);
}

namespace {

using boost::asio::local::stream_protocol;

// One connection being read, with its own time limit.
struct Connection {
  explicit Connection(stream_protocol::socket s) : socket(std::move(s)), deadline(socket.get_executor()) {}
  stream_protocol::socket socket;
  boost::asio::steady_timer deadline;
  bool timed_out = false;
};

// Reads one message: up to kMaxMessageBytes, until the sender closes its
// side. The connection's deadline cancels the read when it passes.
common::runtime::Task<common::Result<std::string>> read_message(Connection& c) {
  std::string out;
  char buf[4096];
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = co_await c.socket.async_read_some(
        boost::asio::buffer(buf), boost::asio::redirect_error(common::runtime::use_task, ec));
    if (ec == boost::asio::error::eof) co_return out;
    if (c.timed_out) co_return common::Error("timed out reading the message");
    if (ec) co_return common::Error(ec.message());
    if (out.size() + n > kMaxMessageBytes)
      co_return common::Error(fmt::format("message longer than {} bytes", kMaxMessageBytes));
    out.append(buf, n);
  }
}

// Serves one connection on the listener's strand; its slot is free again
// when the task ends.
common::runtime::Task<void> serve(std::shared_ptr<Guard::State> state, std::shared_ptr<Connection> c,
                                  [[maybe_unused]] common::runtime::Semaphore::Permit slot) {
  c->deadline.expires_after(kMessageTimeout);
  c->deadline.async_wait([c](const boost::system::error_code& ec) {
    if (ec) return;  // cancelled: the message was read in time
    c->timed_out = true;
    boost::system::error_code ignored;
    c->socket.cancel(ignored);
  });
  auto bytes = co_await read_message(*c);
  c->deadline.cancel();
  boost::system::error_code ignored;
  c->socket.close(ignored);

  if (!bytes) {
    common::logging::debug(kModule, "single_instance failed to be notified: {}", bytes.error().message());
  } else if (auto message = decode(*bytes); !message) {
    common::logging::debug(kModule, "single_instance failed to be notified: {}", message.error().message());
  } else if (!state->stopped && state->on_message) {
    state->on_message(std::move(*message));
  }
}

common::runtime::Task<void> listen_loop(std::shared_ptr<Guard::State> state,
                                        std::shared_ptr<stream_protocol::acceptor> acceptor) {
  const auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    boost::system::error_code ec;
    // Connections that never send hold their slot until their time is up;
    // past the bound, the next ones wait in the backlog.
    auto slot = co_await state->slots.acquire();
    if (state->stopped) break;
    auto socket = co_await acceptor->async_accept(boost::asio::redirect_error(common::runtime::use_task, ec));
    if (state->stopped) break;
    if (ec) {
      if (ec == boost::asio::error::operation_aborted || ec == boost::asio::error::bad_descriptor ||
          ec == boost::asio::error::invalid_argument)
        break;
      common::logging::debug(kModule, "single_instance failed to be notified: {}", ec.message());
      continue;
    }
    if (!same_user(socket.native_handle())) {
      common::logging::debug(kModule, "single_instance failed to be notified: {}", "connection from another user");
      continue;
    }
    boost::asio::co_spawn(executor, serve(state, std::make_shared<Connection>(std::move(socket)), std::move(slot)),
                          boost::asio::detached);
  }
  boost::system::error_code ignored;
  acceptor->close(ignored);
}

// Binds a fresh socket under a private name, makes it 0600 and listening,
// then links it to `path`, which fails when `path` exists.
struct Bound {
  UniqueFd fd;
  ino_t inode = 0;
};

common::Result<Bound> bind_and_link(const fs::path& path, bool* exists) {
  *exists = false;
  const fs::path tmp = private_name(path, ::getpid());
  if (ours(tmp)) ::unlink(tmp.c_str());
  KORVANE_TRY(Reach at, reach(tmp));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return common::Error(errno_text(errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&at.addr), sizeof(at.addr)) != 0)
    return common::Error(errno_text(errno));
  struct Unlink {
    fs::path p;
    ~Unlink() { ::unlink(p.c_str()); }
  } remove_tmp{tmp};
  if (::chmod(tmp.c_str(), 0600) != 0) return common::Error(errno_text(errno));
  if (::listen(fd.get(), 16) != 0) return common::Error(errno_text(errno));
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    *exists = err == EEXIST;
    return common::Error(errno_text(err));
  }
  Bound b;
  ours(path, &b.inode);
  b.fd = std::move(fd);
  return b;
}

}  // namespace

Startup Startup::check(const fs::path& path, const Message& message, Callback on_message) {
  Startup result;
  auto hand_over = [&](ConnectResult& c) {
    if (auto sent = send_all(c.fd.get(), encode(message)); !sent) {
      common::logging::debug(kModule, "single_instance failed to notify - launching normally: {}", sent.error().message());
      result.outcome = Outcome::Unguarded;
      return;
    }
    result.outcome = Outcome::HandedOver;
  };

  auto c = try_connect(path);
  if (c.kind == Connect::Connected) {
    hand_over(c);
    return result;
  }
  if (c.kind == Connect::Failed) {
    common::logging::debug(kModule, "single_instance failed to notify - launching normally: {}", c.error);
    return result;
  }

  // No instance answers: become the first one. A file left behind is removed
  // only when it is our own socket and still nobody answers on it.
  common::Result<Bound> bound = common::Error("not bound");
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool exists = false;
    bound = bind_and_link(path, &exists);
    if (bound || !exists) break;
    ino_t before = 0;
    if (!ours(path, &before)) {
      bound = common::Error(fmt::format("\"{}\" cannot be used: {}", path.string(), why_not_ours(path)));
      break;
    }
    auto again = try_connect(path);
    if (again.kind == Connect::Connected) {
      hand_over(again);
      return result;
    }
    ino_t now = 0;
    if (!ours(path, &now) || now != before) continue;  // replaced meanwhile: look again
    ::unlink(path.c_str());
  }
  if (!bound) {
    common::logging::error(kModule, "single_instance failed to listen to other processes - launching normally: {}",
                  bound.error().message());
    return result;
  }

  auto state = std::make_shared<Guard::State>();
  state->path = path;
  state->inode = bound->inode;
  state->on_message = std::move(on_message);
  auto strand = common::runtime::executor();
  auto acceptor = std::make_shared<boost::asio::local::stream_protocol::acceptor>(strand);
  boost::system::error_code ec;
  int fd = bound->fd.release();
  state->listen_fd = fd;
  acceptor->assign(boost::asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    ::unlink(path.c_str());
    common::logging::error(kModule, "single_instance failed to listen to other processes - launching normally: {}", ec.message());
    return result;
  }
  boost::asio::co_spawn(strand, listen_loop(state, acceptor), boost::asio::detached);
  result.outcome = Outcome::First;
  result.guard.reset(new Guard(std::move(state)));
  return result;
}

}  // namespace korvane_desktop::framework::single_instance
