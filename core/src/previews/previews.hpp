// Preview sessions: development servers of projects, by the TCP port they
// listen on. At exit their process groups are stopped.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace common::previews {

struct PreviewSession {
  std::uint16_t port = 0;
  // Non-zero keeps the port out of the clean-up at exit.
  std::uint8_t keep_running = 0;
};

// The process-wide store, by project path, behind one mutex.
class SessionStore {
 public:
  static SessionStore& global();

  void insert(std::string project, PreviewSession session);
  std::size_t size() const;
  // The ports of the sessions whose flag is zero, in map order, repeats kept.
  std::vector<std::uint16_t> tracked_ports() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, PreviewSession> sessions_;
};

std::vector<std::uint16_t> tracked_ports();

// Stops the servers on the tracked ports, then empties the store.
void shutdown_kill_all_ports();

}  // namespace common::previews
