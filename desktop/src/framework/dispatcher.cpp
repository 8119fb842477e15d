/*
 * Carries each call from the page to its command body and settles its reply. Args reads the
 * payload once, when built, and keeps either the parsed object, the parse error or the fact that
 * bytes were sent, so each later lookup by key yields the framework's error text. Dispatcher keeps
 * the program's commands in a vector, in the order added, and the "plugin:" commands in a map.
 * dispatch checks permissions for "plugin:" names, runs main-thread bodies inline inside a try,
 * and spawns task bodies detached; each outcome, a thrown exception included, ends in one resolve
 * or reject on the Reply.
 */
#include "framework/dispatcher.hpp"

#include <fmt/format.h>
#include "logging/logging.hpp"
#include "runtime/catching.hpp"

#include <algorithm>
#include <exception>
#include <optional>

namespace korvane_desktop::framework {

// ---- Args ----

Args::Args(std::string command, const std::optional<std::string>& payload) : command_(std::move(command)) {
  // No payload means the page posted bytes; every later find reports that instead of a missing
  // key.
  if (!payload) {
    bytes_payload_ = true;
    return;
  }
  // A parse failure is kept as text rather than failing the call, so a command that reads no key
  // still runs.
  auto parsed = common::record::parse_json(*payload);
  if (!parsed) {
    parse_error_ = parsed.error().full();
    return;
  }
  // Only an object can be read by key: a payload such as [1,2] is kept as a type error instead.
  if (!parsed->is_object()) {
    parse_error_ = common::record::type_error(*parsed, "a map").full();
    return;
  }
  // Shared and const, so copying Args, as a task's context is, copies no tree.
  root_ = std::make_shared<const common::record::Value>(std::move(*parsed));
}

common::Error Args::invalid(std::string_view key, std::string_view reason) const {
  return common::Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason));
}

common::Result<const common::record::Value*> Args::find(std::string_view key) const {
  if (bytes_payload_)
    return invalid(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                    command_, key));
  if (parse_error_) return invalid(key, *parse_error_);
  // Reached only when neither flag is set, which is exactly when the constructor filled root_.
  const common::record::Value* v = root_->find(key);
  if (!v) return invalid(key, fmt::format("command {} missing required key {}", command_, key));
  return v;
}

// ---- Dispatcher ----

namespace {
// Reads nothing and always succeeds: the argument reader of a command declared without arguments.
common::Result<void> no_args(const Args&) { return common::ok(); }
}  // namespace

Command main_thread_command(std::string name, MainCommand body) {
  return Command{std::move(name), RunsOn::MainThread, std::move(body), {}, {}, no_args};
}

Command task_command(std::string name, TaskCommand body) {
  return Command{std::move(name), RunsOn::Task, {}, std::move(body), {}, no_args};
}

// Replacing in place keeps the first command's position in the order command_names reports.
void Dispatcher::add(Command command) {
  auto same = std::find_if(commands_.begin(), commands_.end(),
                           [&](const Command& c) { return c.name == command.name; });
  if (same != commands_.end()) {
    *same = std::move(command);
  } else {
    commands_.push_back(std::move(command));
  }
}

// Assigning into the map replaces an earlier body of the same name.
void Dispatcher::add_framework(std::string name, MainCommand body) { framework_[std::move(name)] = std::move(body); }

const Command* Dispatcher::find(std::string_view name) const {
  auto it = std::find_if(commands_.begin(), commands_.end(), [&](const Command& c) { return c.name == name; });
  return it == commands_.end() ? nullptr : &*it;
}

// The views point at names held in commands_ and stay valid only while it is unchanged.
std::vector<std::string_view> Dispatcher::command_names() const {
  std::vector<std::string_view> names;
  for (const Command& c : commands_) names.push_back(c.name);
  return names;
}

std::vector<std::string_view> Dispatcher::framework_command_names() const {
  std::vector<std::string_view> names;
  for (const auto& [name, body] : framework_) names.push_back(name);
  return names;
}

// Answers nullopt for an unknown name and for each "plugin:" command, since those live in
// framework_.
std::optional<RunsOn> Dispatcher::runs_on(std::string_view name) const {
  const Command* command = find(name);
  if (command == nullptr) return std::nullopt;
  return command->runs_on;
}

namespace {

// Turns a command's result into exactly one resolve or reject.
void answer(const Reply& reply, CommandResult result) {
  if (result) {
    reply.resolve(std::move(*result));
  } else {
    reply.reject(result.error().message());
  }
}

// What a command that ended with an exception answers, from a task or from
// the UI thread alike: the call is rejected and the program goes on.
void reject_thrown(const Reply& reply, std::string_view name, const std::exception_ptr& e) {
  const std::string what = common::runtime::describe_exception(e);
  common::logging::error("korvane_desktop", "[Korvane] command {} failed: {}", name, what);
  reply.reject(fmt::format("command {} failed: {}", name, what));
}

// Runs a body on the UI thread, where an exception would otherwise leave
// through the toolkit's callback and end the program.
void run_on_ui_thread(const MainCommand& body, AppHandle* app, const Invocation& call, const Reply& reply) {
  // The result is kept outside the try so that answer runs after it: an exception thrown by
  // reply.send is then not caught here and taken for the body's failure.
  std::optional<CommandResult> result;
  std::exception_ptr thrown;
  try {
    // Args is built inside the try, so anything thrown while building it also becomes a rejection.
    CommandContext ctx{app, Args(call.command, call.payload)};
    result.emplace(body(ctx));
  } catch (...) {
    thrown = std::current_exception();
  }
  if (result) {
    answer(reply, std::move(*result));
  } else {
    reject_thrown(reply, call.command, thrown);
  }
}

}  // namespace

void Dispatcher::dispatch(const Invocation& call, Reply reply) const {
  const std::string& name = call.command;
  common::logging::debug("korvane_desktop", "[Korvane] command {} from window {}", name, call.window_label);
  // A "plugin:" name never reaches commands_; the permission check comes first, so a window
  // without permission gets that refusal even for a plugin command that does not exist.
  if (name.starts_with("plugin:")) {
    if (auto allowed = permissions_.check(name, call.window_label); !allowed) {
      reply.reject(allowed.error().message());
      return;
    }
    auto it = framework_.find(name);
    if (it == framework_.end()) {
      reply.reject(fmt::format("Command {} is not supported by this program", name));
      return;
    }
    run_on_ui_thread(it->second, app_, call, reply);
    return;
  }
  const Command* found = find(name);
  if (found == nullptr) {
    reply.reject(fmt::format("Command {} not found", name));
    return;
  }
  const Command& entry = *found;
  if (entry.runs_on == RunsOn::MainThread) {
    run_on_ui_thread(entry.main, app_, call, reply);
    return;
  }
  // A task reads its own arguments, so its argument errors come from the task.
  auto run = [](TaskCommand task_body, CommandContext task_ctx, Reply task_reply) -> common::runtime::Task<void> {
    answer(task_reply, co_await task_body(std::move(task_ctx)));
  };
  // Args is built here on the UI thread, but its errors surface only when the task reads a key;
  // the second callable rejects the call when the task ends with an exception.
  common::runtime::spawn_detached(run(entry.task, CommandContext{app_, Args(name, call.payload)}, reply),
                                  [reply, name](std::exception_ptr e) { reject_thrown(reply, name, e); });
}

}  // namespace korvane_desktop::framework
