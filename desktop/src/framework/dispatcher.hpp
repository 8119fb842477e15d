// The IPC command dispatch: the command table, reading a call's arguments
// with the framework's error texts, and the window's command permissions.
// Plain C++; the window framework hands every call from the page to
// `Dispatcher::dispatch` on the UI thread.
#pragma once

#include "runtime/task.hpp"
#include "framework/app_handle.hpp"
#include "framework/permissions.hpp"
#include "support/record.hpp"
#include "support/result.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane_desktop::framework {

using Json = nlohmann::ordered_json;

// One call from one of the program's own pages (the engine answers no other
// page).
struct Invocation {
  std::string command;
  std::string window_label;  // the calling window
  // The call's JSON argument object as sent; nullopt when the call carried a
  // raw byte payload instead.
  std::optional<std::string> payload;
};

// Answers one call. `resolve`/`reject` may be called from any thread, once;
// the framework sends the answer through the ordered UI queue.
struct Reply {
  std::function<void(bool ok, Json value)> send;
  void resolve(Json value) const { send(true, std::move(value)); }
  void reject(std::string_view text) const { send(false, Json(std::string(text))); }
};

// A call's arguments, read by key with the strict record reader. Every error
// is already the framework's "invalid args `{key}` for command `{command}`:
// {reason}" text.
class Args {
 public:
  Args(std::string command, const std::optional<std::string>& payload);

  const std::string& command() const { return command_; }

  // The value under `key` read as T: a plain type or any record with a
  // `read_value(const common::record::Value&, T&)` reader.
  template <class T>
  common::Result<T> get(std::string_view key) const {
    KORVANE_TRY(const common::record::Value* v, find(key));
    auto r = common::record::read<T>(*v);
    if (!r) return invalid(key, r.error().full());
    return r;
  }
  // The value under `key`, any JSON value (null included).
  common::Result<Json> value(std::string_view key) const { return get<Json>(key); }
  // The value under `key`, which must be a text.
  common::Result<std::string> text(std::string_view key) const { return get<std::string>(key); }
  // The value under `key` as parsed (repeated keys inside it kept).
  common::Result<const common::record::Value*> find(std::string_view key) const;

  // Wraps a reason into the framework's argument error for `key`.
  common::Error invalid(std::string_view key, std::string_view reason) const;

 private:
  std::string command_;
  bool bytes_payload_ = false;
  std::optional<std::string> parse_error_;
  std::shared_ptr<const common::record::Value> root_;
};

// What a command body receives. `app` is the injected application handle;
// state objects are reached through it.
struct CommandContext {
  AppHandle* app = nullptr;
  Args args;
};

using CommandResult = common::Result<Json>;
// Runs to completion on the UI thread.
using MainCommand = std::function<CommandResult(CommandContext&)>;
// Runs as a task on the asynchronous runtime.
using TaskCommand = std::function<common::runtime::Task<CommandResult>(CommandContext)>;

enum class RunsOn { MainThread, Task };

// One of the program's own commands: its name, where it runs and its body
// (`main` on the UI thread, `task` as a task; the other is empty).
struct Command {
  std::string name;
  RunsOn runs_on;
  MainCommand main;
  TaskCommand task;
};
Command main_thread_command(std::string name, MainCommand body);
Command task_command(std::string name, TaskCommand body);

class Dispatcher {
 public:
  // Framework and plugin commands ("plugin:" names) pass `permissions`
  // first; with none given, none of them is allowed.
  explicit Dispatcher(AppHandle& app, Permissions permissions = {})
      : app_(&app), permissions_(std::move(permissions)) {}

  // One of the program's own commands; a later one of the same name takes
  // its place.
  void add(Command command);
  // The framework's own commands ("plugin:..."), all run on the UI thread.
  void add_framework(std::string name, MainCommand body);

  // The program's own commands' names, in the order they were added.
  std::vector<std::string_view> command_names() const;
  // The framework commands it answers, in name order.
  std::vector<std::string_view> framework_command_names() const;
  std::optional<RunsOn> runs_on(std::string_view name) const;

  // Dispatches one call (UI thread). The reply always goes through
  // `reply.send`, also for main-thread commands, so that it never overtakes
  // events queued before it.
  void dispatch(const Invocation& call, Reply reply) const;

 private:
  const Command* find(std::string_view name) const;

  AppHandle* app_;
  Permissions permissions_;
  std::vector<Command> commands_;
  std::map<std::string, MainCommand, std::less<>> framework_;
};

}  // namespace korvane_desktop::framework
