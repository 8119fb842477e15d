// The process registry: child processes that must not outlive the program.
// The exit hook ends whatever is in it.
//
//   auto registry = ChildRegistry::global();
//   registry->insert(registry->next_id(), Entry{std::move(child), "tunnel", ProcessKind::Tunnel});
//   ...
//   ChildRegistry::global()->close();      // at exit: no child starts from now on
//   ChildRegistry::global()->kill_all();
//
// Every child the runner starts (process/command.hpp) is tracked here from
// its start until its exit is collected, unless its command says otherwise.
// Starting a child and entering it here are one step against close(): the
// runner starts a child only under a pass (admit_start), and close() waits
// for the passes given out before it, so after close() returns every child
// of ours is here and no new one starts.
#pragma once

#include "process/command.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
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
  // Leave to start one child, held while it is started and entered here.
  class StartPass {
   public:
    StartPass(StartPass&& o) noexcept : registry_(std::exchange(o.registry_, nullptr)) {}
    StartPass& operator=(StartPass&&) = delete;
    StartPass(const StartPass&) = delete;
    ~StartPass();

   private:
    friend class ChildRegistry;
    explicit StartPass(ChildRegistry* r) : registry_(r) {}
    ChildRegistry* registry_;
  };
  // A pass, or nothing once close() has begun.
  std::optional<StartPass> admit_start();

  // From now on no child starts (admit_start gives nothing) and every child
  // inserted is killed at once. Returns once every start admitted before it
  // has ended, so what it started is in the registry: nothing started around
  // the exit clean-up outlives the program.
  void close();
  bool closed() const { return closed_.load(); }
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

  // Removes every entry and stops its child by the one stop routine
  // (Child::begin_stop, end_stop): SIGKILL to its process group, without
  // waiting (the children are reaped in the background); a child whose
  // command asked for a stop grace (Command::stop_gracefully: an installer
  // that puts things back when stopped) gets SIGTERM instead; once every
  // entry is handled, those are waited for, each until its grace has
  // passed, and those that have not ended by then get SIGKILL and have what
  // they left half done put back (Command::after_kill). So this returns at
  // once, or after the longest grace (and a put-back) at most. Logs each step. A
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
  std::mutex starts_mutex_;
  std::condition_variable starts_done_;
  std::size_t starting_ = 0;  // passes out, under starts_mutex_
};

}  // namespace common::process::registry
