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

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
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

// Reads every argument a command declares, as its body receives them, without
// running the body.
using ArgsReader = std::function<common::Result<void>(const Args&)>;

// One of the program's own commands: its name, where it runs, the keys of its
// arguments in the order they are read, and its body (`main` on the UI thread,
// `task` as a task; the other is empty). `read_args` reads the arguments alone.
struct Command {
  std::string name;
  RunsOn runs_on;
  MainCommand main;
  TaskCommand task;
  std::vector<std::string> args;
  ArgsReader read_args;
};
// A command without arguments.
Command main_thread_command(std::string name, MainCommand body);
Command task_command(std::string name, TaskCommand body);

// One argument: its key and the type its value is read as (`Json` for any
// value, a plain type, or a record with a reader).
template <class T>
struct Arg {
  std::string_view key;
};
template <class T>
constexpr Arg<T> arg(std::string_view key) {
  return Arg<T>{key};
}

// A command's arguments, read in this order; the first one that cannot be
// read is the call's error.
template <class... T>
struct ArgList {
  std::array<std::string_view, sizeof...(T)> keys;
};
template <class... T>
constexpr ArgList<T...> reads(Arg<T>... args) {
  return ArgList<T...>{{args.key...}};
}

namespace detail {

template <class... T, std::size_t... I>
common::Result<std::tuple<T...>> read_each(const Args& args, const ArgList<T...>& list, std::index_sequence<I...>) {
  std::tuple<std::optional<T>...> read;
  std::optional<common::Error> failed;
  auto one = [&]<std::size_t N>(std::integral_constant<std::size_t, N>) {
    if (failed) return;
    using Value = std::tuple_element_t<N, std::tuple<T...>>;
    auto value = args.get<Value>(list.keys[N]);
    if (value) {
      std::get<N>(read).emplace(std::move(*value));
    } else {
      failed = std::move(value).error();
    }
  };
  (one(std::integral_constant<std::size_t, I>{}), ...);
  if (failed) return std::move(*failed);
  return std::tuple<T...>{std::move(*std::get<I>(read))...};
}

template <class... T>
common::Result<std::tuple<T...>> read_all(const Args& args, const ArgList<T...>& list) {
  return read_each(args, list, std::index_sequence_for<T...>{});
}

template <class... T>
Command declared(Command command, const ArgList<T...>& list) {
  command.args.assign(list.keys.begin(), list.keys.end());
  command.read_args = [list](const Args& args) -> common::Result<void> {
    KORVANE_TRY_VOID(read_all(args, list));
    return common::ok();
  };
  return command;
}

template <class Body, class... T>
common::runtime::Task<CommandResult> read_then_run(Body body, ArgList<T...> list, CommandContext ctx) {
  KORVANE_CO_TRY(std::tuple<T...> values, read_all(ctx.args, list));
  auto task = std::apply([&](T&... value) { return body(std::move(ctx), std::move(value)...); }, values);
  co_return co_await std::move(task);
}

}  // namespace detail

// A command with arguments: `body` receives the context and then each
// argument, read from the call in the order `list` gives them.
//   main_thread_command("set_ui_locale", reads(arg<std::string>("locale")),
//                       [](CommandContext& ctx, std::string locale) -> CommandResult { ... });
template <class... T, class Body>
Command main_thread_command(std::string name, ArgList<T...> list, Body body) {
  MainCommand main = [list, body = std::move(body)](CommandContext& ctx) -> CommandResult {
    KORVANE_TRY(std::tuple<T...> values, detail::read_all(ctx.args, list));
    return std::apply([&](T&... value) { return body(ctx, std::move(value)...); }, values);
  };
  return detail::declared(main_thread_command(std::move(name), std::move(main)), list);
}
// The same for a task: `body` takes the context by value and gives a task.
template <class... T, class Body>
Command task_command(std::string name, ArgList<T...> list, Body body) {
  TaskCommand task = [list, body = std::move(body)](CommandContext ctx) {
    return detail::read_then_run(body, list, std::move(ctx));
  };
  return detail::declared(task_command(std::move(name), std::move(task)), list);
}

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
