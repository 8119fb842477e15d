#include "previews/previews.hpp"

#include "logging/logging.hpp"
#include "previews/kill.hpp"

namespace common::previews {

namespace {
constexpr std::string_view kLog = "common::previews";
}

SessionStore& SessionStore::global() {
  static SessionStore* store = new SessionStore();  // used at exit: never destroyed
  return *store;
}

void SessionStore::insert(std::string project, PreviewSession session) {
  std::lock_guard lock(mutex_);
  sessions_.insert_or_assign(std::move(project), session);
}

std::size_t SessionStore::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

std::vector<std::uint16_t> SessionStore::tracked_ports() const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint16_t> out;
  for (const auto& [project, s] : sessions_) {
    if (s.keep_running == 0) out.push_back(s.port);
  }
  return out;
}

void SessionStore::clear() {
  std::lock_guard lock(mutex_);
  sessions_.clear();
}

std::vector<std::uint16_t> tracked_ports() { return SessionStore::global().tracked_ports(); }

void shutdown_kill_all_ports() {
  auto ports = tracked_ports();
  if (!ports.empty()) {
    logging::info(kLog, "[preview] shutdown: killing dev servers on ports {}", kill::bracketed_list(ports));
    kill::kill_pids_on_ports(ports);
  }
  SessionStore::global().clear();
}

}  // namespace common::previews
