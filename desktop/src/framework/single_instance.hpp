// Single-instance enforcement over a Unix domain socket of the user's own
// (see socket_path).
//
// The first instance owns the socket (mode 0600, owned by the user); a later
// launch of the same user connects, sends its working directory and
// arguments, and ends. A later launch connects only to a socket file of its
// own user, never through a link, and gives up connecting after
// kConnectTimeout; both sides check the peer's user id; a socket of another
// user counts as absent. The first instance serves each connection on its
// own, at most kMaxConcurrentConnections at once, each within
// kMessageTimeout and kMaxMessageBytes.
#pragma once

#include "support/result.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvane_desktop::framework::single_instance {

inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;
inline constexpr std::chrono::milliseconds kMessageTimeout{2000};
inline constexpr std::chrono::milliseconds kConnectTimeout{2000};
inline constexpr int kMaxConcurrentConnections = 32;

// Where the instances of this user meet, with {} the identifier with every
// '.' and '-' as '_': one place that every launch of the user finds,
// whatever its environment (the desktop, a terminal after `su -l`, ssh,
// cron), so XDG_RUNTIME_DIR is not read:
//   1. "{}_si.sock" in the user's run folder (common::user_dirs::run_folder:
//      /run/user/<uid> when that is a folder of the user's alone, else
//      `run_dir`, the program's own folder in the user's data folder, made
//      private there; empty: none), whatever the length of its path: one
//      too long for a socket address is bound and connected to through a
//      descriptor of its folder (/proc/self/fd/<n>/...);
//   2. else, as the last resort, "/tmp/{}_si-<uid>.sock": a fixed name in
//      the shared /tmp belongs to whoever makes it first, so Startup::check
//      logs when another user's thing stands there.
std::filesystem::path socket_path(std::string_view identifier, const std::filesystem::path& run_dir);

struct Message {
  std::string cwd;
  std::vector<std::string> args;  // the program path first
};

// cwd, two NUL bytes, then the arguments joined by single NUL bytes. Trailing
// arguments that would take the message past kMaxMessageBytes are left out.
std::string encode(const Message& message);
// Splits at the first pair of NUL bytes.
common::Result<Message> decode(std::string_view bytes);

using Callback = std::function<void(Message)>;

// The first instance's side: owns the socket file and listens on the
// asynchronous runtime until `stop` (or destruction), calling `on_message`
// (on a runtime worker) for every second launch.
class Guard {
 public:
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  // Removes the socket file (when it is still ours) and stops listening.
  void stop();
  const std::filesystem::path& path() const;

  struct State;

 private:
  friend struct Startup;
  explicit Guard(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// What the check at start-up found.
struct Startup {
  enum class Outcome {
    HandedOver,  // another instance runs and got the message: exit 0
    First,       // this is the first instance and listens
    Unguarded,   // start normally without listening (logged)
  };
  Outcome outcome = Outcome::Unguarded;
  std::unique_ptr<Guard> guard;  // set when First

  // Connects or becomes the first instance at `path`. When something that is
  // not this user's socket stands there (another user's socket, a file, a
  // folder, a link), the launch runs unguarded and logs at ERROR the path
  // and why; the thing is left alone.
  static Startup check(const std::filesystem::path& path, const Message& message, Callback on_message);
};

}  // namespace korvane_desktop::framework::single_instance
