/*
 * Keeps children that must not outlive the program in sixteen maps, each with its own read-write
 * lock, chosen by id modulo sixteen. track() enters a child and ties its removal to that child's
 * reaping through a weak pointer, so a destroyed registry is never touched. admit_start() and
 * close() share starts_mutex_ and a count of passes. kill_all() empties the maps from an id
 * snapshot, signals every child first and only then waits on those given a grace.
 */
#include "process/registry.hpp"

#include "logging/logging.hpp"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace common::process::registry {

namespace {
constexpr std::string_view kLog = "common::process::registry";
}

std::string_view kind_name(ProcessKind kind) {
  switch (kind) {
    case ProcessKind::ChannelPlugin: return "ChannelPlugin";
    case ProcessKind::AcpAgent: return "AcpAgent";
    case ProcessKind::Pty: return "Pty";
    case ProcessKind::Tunnel: return "Tunnel";
    case ProcessKind::Tool: return "Tool";
  }
  // Only a value outside the enumerators reaches here.
  return "ChannelPlugin";
}

std::shared_ptr<ChildRegistry> ChildRegistry::global() {
  // Held in a shared_ptr so track() can call weak_from_this().
  static const std::shared_ptr<ChildRegistry> instance = std::make_shared<ChildRegistry>();
  return instance;
}

// Atomic, so concurrent callers each get a different id, starting at 1.
std::uint64_t ChildRegistry::next_id() { return next_.fetch_add(1); }

void ChildRegistry::insert(std::uint64_t id, Entry entry) {
  {
    Part& p = part_for(id);
    std::unique_lock lock(p.mutex);
    // Looked at under the part's lock: kill_all's snapshot, taken after
    // close(), either sees this entry or this insert sees the flag.
    if (!closed_.load()) {
      p.entries.insert_or_assign(id, std::move(entry));
      return;
    }
  }
  // Killed after the part's lock is released.
  auto killed = entry.child.kill();
  logging::info(kLog, "[child-registry] closed: {} id={} label={}", killed ? "killed" : "not killed", id,
                entry.label);
}

void ChildRegistry::track(Child& child, std::string label, ProcessKind kind) {
  const std::uint64_t id = next_id();
  insert(id, Entry{child.handle(), std::move(label), kind});
  // Removed when the child's exit is collected (at once if it has been).
  class Untrack {
   public:
    Untrack(std::weak_ptr<ChildRegistry> registry, std::uint64_t id) : registry_(std::move(registry)), id_(id) {}
    Untrack(const Untrack&) = delete;
    Untrack& operator=(const Untrack&) = delete;
    ~Untrack() {
      // The removed entry is discarded; it is absent when kill_all has already taken it, which
      // remove() reports as nullopt.
      if (auto r = registry_.lock()) (void)r->remove(id_);
    }

   private:
    std::weak_ptr<ChildRegistry> registry_;
    std::uint64_t id_;
  };
  child.hold_until_reaped(std::make_shared<Untrack>(weak_from_this(), id));
}

std::optional<ChildRegistry::StartPass> ChildRegistry::admit_start() {
  std::lock_guard lock(starts_mutex_);
  // Checked under starts_mutex_: a pass given here is counted before close() can read starting_,
  // so close() waits for it.
  if (closed_.load()) return std::nullopt;
  ++starting_;
  return StartPass(this);
}

ChildRegistry::StartPass::~StartPass() {
  if (registry_ == nullptr) return;
  std::lock_guard lock(registry_->starts_mutex_);
  if (--registry_->starting_ == 0) registry_->starts_done_.notify_all();
}

void ChildRegistry::close() {
  std::unique_lock lock(starts_mutex_);
  closed_.store(true);
  // The flag is set under the same mutex as admit_start's check, so no pass is handed out after
  // this wait begins.
  starts_done_.wait(lock, [&] { return starting_ == 0; });
}

std::optional<Entry> ChildRegistry::remove(std::uint64_t id) {
  Part& p = part_for(id);
  std::unique_lock lock(p.mutex);
  auto it = p.entries.find(id);
  if (it == p.entries.end()) return std::nullopt;
  std::optional<Entry> out(std::move(it->second));
  p.entries.erase(it);
  return out;
}

std::size_t ChildRegistry::size() const {
  std::size_t n = 0;
  for (const auto& p : parts_) {
    // Each part is counted at its own moment, so the total can miss concurrent changes.
    std::shared_lock lock(p.mutex);
    n += p.entries.size();
  }
  return n;
}

std::vector<std::uint64_t> ChildRegistry::ids() const {
  std::vector<std::uint64_t> out;
  for (const auto& p : parts_) {
    std::shared_lock lock(p.mutex);
    for (const auto& [id, entry] : p.entries) out.push_back(id);
  }
  return out;
}

std::vector<ChildRegistry::Listed> ChildRegistry::list() const {
  std::vector<Listed> out;
  for (const auto& p : parts_) {
    std::shared_lock lock(p.mutex);
    for (const auto& [id, entry] : p.entries) out.push_back({id, entry.label, entry.kind, entry.child.pid()});
  }
  return out;
}

namespace {

std::string pid_text(std::optional<int> pid) {
  // For example 42 gives "Some(42)" and no pid gives "None".
  return pid ? "Some(" + std::to_string(*pid) + ")" : std::string("None");
}

void log_killed(std::uint64_t id, const Entry& entry, std::optional<int> pid) {
  logging::info(kLog, "[child-registry] killed id={} kind={} label={} pid={}", id, kind_name(entry.kind), entry.label,
                pid_text(pid));
}

}  // namespace

void ChildRegistry::kill_all() {
  // Ids inserted after this snapshot are not stopped here; after close() an insert kills its own
  // child instead.
  auto snapshot = ids();
  logging::info(kLog, "[child-registry] kill_all: {} child(ren)", snapshot.size());
  // Children given SIGTERM, each until its grace ends.
  struct Stopping {
    std::uint64_t id;
    Entry entry;
    std::optional<int> pid;
    std::chrono::steady_clock::time_point until;
  };
  std::vector<Stopping> stopping;
  for (auto id : snapshot) {
    auto entry = remove(id);
    // Gone since the snapshot, when the child's exit was collected in between.
    if (!entry) continue;
    auto pid = entry->child.pid();
    auto until = entry->child.begin_stop();
    if (!until) {
      logging::info(kLog, "[child-registry] start_kill failed id={} label={}: {}", id, entry->label,
                    until.error().root());
    } else if (const auto grace = entry->child.stop_grace()) {
      logging::info(kLog, "[child-registry] terminating id={} kind={} label={} pid={}: SIGKILL in {} ms unless it ends",
                    id, kind_name(entry->kind), entry->label, pid_text(pid), grace->count());
      // The entry is kept alive in stopping, so its handle is there for end_stop.
      stopping.push_back({id, std::move(*entry), pid, *until});
    } else {
      log_killed(id, *entry, pid);
    }
    // Releasing the entry hands a still-running child to the background reaper.
  }
  // They end side by side: the wait is as long as the longest grace at most.
  for (auto& s : stopping) {
    const StopEnd ended = s.entry.child.end_stop(s.until);
    if (ended.killed) {
      log_killed(s.id, s.entry, s.pid);
    } else if (ended.status) {
      logging::info(kLog, "[child-registry] ended id={} label={} after SIGTERM: {}", s.id, s.entry.label,
                    ended.status->describe());
    }
  }
}

}  // namespace common::process::registry
