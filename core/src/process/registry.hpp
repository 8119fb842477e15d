// The process registry: child processes that must not outlive the program.
// The exit hook kills whatever is in it.
//
//   auto registry = ChildRegistry::global();
//   registry->insert(registry->next_id(), Entry{std::move(child), "tunnel", ProcessKind::Tunnel});
//   ...
//   ChildRegistry::global()->close();      // at exit: what starts from now on ends at once
//   ChildRegistry::global()->kill_all();
//
// Every child the runner starts (process/command.hpp) is tracked here from
// its start until its exit is collected, unless its command says otherwise.
#pragma once

#include "process/command.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace common::process::registry {

// Tool: a child the runner started for the program's own work (a version
// probe, a package manager, npm, a Startkit script...).
enum class ProcessKind { ChannelPlugin, AcpAgent, Pty, Tunnel, Tool };
// The kind's name as the log writes it ("ChannelPlugin", ...).
std::string_view kind_name(ProcessKind kind);

struct Entry {
  ChildHandle child;
  std::string label;
  ProcessKind kind = ProcessKind::ChannelPlugin;
};

// A concurrent map from id to Entry, in parts with a read-write lock each.
class ChildRegistry : public std::enable_shared_from_this<ChildRegistry> {
 public:
  // The one registry of the process, created empty on first use.
  static std::shared_ptr<ChildRegistry> global();

  ChildRegistry() = default;
  ChildRegistry(const ChildRegistry&) = delete;
  ChildRegistry& operator=(const ChildRegistry&) = delete;

  std::uint64_t next_id();
  // Adds (or replaces) the entry under `id`. Once the registry is closed the
  // entry's child is killed at once instead (and logged).
  void insert(std::uint64_t id, Entry entry);
  // Adds the child under a new id for as long as it lives: the entry goes
  // away by itself when the child's exit is collected.
  void track(Child& child, std::string label, ProcessKind kind);
  // From now on every child inserted is killed at once: nothing started
  // after the exit clean-up outlives the program.
  void close();
  std::optional<Entry> remove(std::uint64_t id);
  std::size_t size() const;
  // The ids, part by part, each part's lock held only while it is read.
  std::vector<std::uint64_t> ids() const;
  // What each entry is, read the same way.
  struct Listed {
    std::uint64_t id;
    std::string label;
    ProcessKind kind;
    std::optional<int> pid;
  };
  std::vector<Listed> list() const;

  // Removes every entry and sends its child's process group SIGKILL, without
  // waiting (the children are reaped in the background). Logs each step. A
  // child whose exit was already collected is not signalled (its id may
  // have been reused): that is logged as a failed kill.
  void kill_all();

 private:
  static constexpr std::size_t kParts = 16;
  struct Part {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::uint64_t, Entry> entries;
  };
  Part& part_for(std::uint64_t id) { return parts_[id % kParts]; }

  std::array<Part, kParts> parts_;
  std::atomic<std::uint64_t> next_{1};
  std::atomic<bool> closed_{false};
};

}  // namespace common::process::registry
