/*
 * Routes IPC calls from the web page to registered handlers and answers each one through its
 * Reply. Commands named with the "plugin:" prefix pass an allow-list check and then go to the
 * framework handler table. All other commands need the program's own content, are looked up in the
 * command table, and run either inline or as a detached task. Args wraps the JSON payload and
 * holds back any parse failure until a handler reads a key, so a handler that reads nothing never
 * fails on a bad payload.
 */
#include "shell/dispatcher.hpp"

#include <fmt/format.h>
#include "logging/logging.hpp"

#include <algorithm>
#include <exception>
#include <unordered_set>

namespace korvane_desktop::ipc {

namespace {

// This is the only window label that is ever granted plugin commands.
constexpr std::string_view kWindowMain = "main";

}  // namespace

// ---- Args ----

Args::Args(std::string command, const std::optional<std::string>& payload) : command_(std::move(command)) {
  // An absent payload means the call carried raw bytes, so every later find reports that instead
  // of a missing key.
  if (!payload) {
    bytes_payload_ = true;
    return;
  }
  auto parsed = common::record::parse_json(*payload);
  // Failures are stored, not returned, so construction never fails and the text comes out only
  // through find.
  if (!parsed) {
    parse_error_ = parsed.error().full();
    return;
  }
  // Valid JSON that is not an object is rejected too, because keys can only be looked up in a map:
  // with the payload [1,2], every find fails with the type error.
  if (!parsed->is_object()) {
    parse_error_ = common::record::type_error(*parsed, "a map").full();
    return;
  }
  // Copies of Args share this one parsed tree, so a pointer returned by find stays valid while any
  // copy lives.
  root_ = std::make_shared<const common::record::Value>(std::move(*parsed));
}

// Every argument error names the key and the command, for example "invalid args `path` for command
// `open`: ..." for key path and command open.
common::Error Args::invalid(std::string_view key, std::string_view reason) const {
  return common::Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason));
}

common::Result<const common::record::Value*> Args::find(std::string_view key) const {
  // The checks run in this order because root_ stays empty in both earlier cases and may only be
  // dereferenced after them.
  if (bytes_payload_)
    return invalid(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                    command_, key));
  if (parse_error_) return invalid(key, *parse_error_);
  const common::record::Value* v = root_->find(key);
  if (!v) return invalid(key, fmt::format("command {} missing required key {}", command_, key));
  return v;
}

// ---- permissions ----

const std::vector<std::string_view>& granted_commands() {
  // This static is built on the first call and lives for the whole program. Its entries are string
  // literals, so the views never dangle.
  static const std::vector<std::string_view> list = {
      // plugin:app
      "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name", "plugin:app|register_listener",
      "plugin:app|remove_listener", "plugin:app|supports_multiple_windows", "plugin:app|version",
      "plugin:app|framework_version",
      // plugin:event
      "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
      // plugin:image
      "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba",
      "plugin:image|size",
      // plugin:menu
      "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
      "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new",
      "plugin:menu|popup", "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at",
      "plugin:menu|set_accelerator", "plugin:menu|set_as_app_menu", "plugin:menu|set_as_help_menu_for_nsapp",
      "plugin:menu|set_as_window_menu", "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked",
      "plugin:menu|set_enabled", "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
      // plugin:path
      "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute",
      "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve", "plugin:path|resolve_directory",
      // plugin:resources
      "plugin:resources|close",
      // plugin:tray
      "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
      "plugin:tray|set_icon_as_template", "plugin:tray|set_icon_with_as_template", "plugin:tray|set_menu",
      "plugin:tray|set_show_menu_on_left_click", "plugin:tray|set_temp_dir_path", "plugin:tray|set_title",
      "plugin:tray|set_tooltip", "plugin:tray|set_visible",
      // plugin:webview
      "plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools",
      "plugin:webview|webview_position", "plugin:webview|webview_size",
      // plugin:window
      "plugin:window|activity_name", "plugin:window|available_monitors", "plugin:window|current_monitor",
      "plugin:window|cursor_position", "plugin:window|get_all_windows", "plugin:window|inner_position",
      "plugin:window|inner_size", "plugin:window|internal_toggle_maximize", "plugin:window|is_always_on_top",
      "plugin:window|is_closable", "plugin:window|is_decorated", "plugin:window|is_enabled",
      "plugin:window|is_focused", "plugin:window|is_fullscreen", "plugin:window|is_maximizable",
      "plugin:window|is_maximized", "plugin:window|is_minimizable", "plugin:window|is_minimized",
      "plugin:window|is_resizable", "plugin:window|is_visible", "plugin:window|monitor_from_point",
      "plugin:window|outer_position", "plugin:window|outer_size", "plugin:window|primary_monitor",
      "plugin:window|scale_factor", "plugin:window|scene_identifier", "plugin:window|start_dragging",
      "plugin:window|theme", "plugin:window|title",
      // plugins
      "plugin:dialog|open", "plugin:shell|open",
  };
  return list;
}

common::Result<void> check_permission(std::string_view command, std::string_view window_label, bool own_content) {
  // Non-plugin commands pass here, and dispatch applies its own own_content check to them.
  if (!command.starts_with("plugin:")) return common::ok();
  // The set is built once for constant-time lookup. Both calls return the same static vector, so
  // the iterator pair is a valid range.
  static const std::unordered_set<std::string_view> granted(granted_commands().begin(), granted_commands().end());
  // Every entry grants window `main` only, for the program's own content only.
  if (own_content && window_label == kWindowMain && granted.contains(command)) return common::ok();
  // For example, "plugin:window|title" asked from window "settings", or from "main" while it shows
  // foreign content, ends here.
  return common::Error(fmt::format("Command {} not allowed by ACL", command));
}

// ---- Dispatcher ----

void Dispatcher::add_main(std::string name, MainCommand body) {
  // Assigning through operator[] replaces an earlier entry of the same name, even one added with
  // add_task. Only the member that matches runs_on is filled.
  commands_[std::move(name)] = Entry{RunsOn::MainThread, std::move(body), {}};
}

void Dispatcher::add_task(std::string name, TaskCommand body) {
  commands_[std::move(name)] = Entry{RunsOn::Task, {}, std::move(body)};
}

// Framework handlers live in a separate table, which has_command and runs_on never consult.
void Dispatcher::add_framework(std::string name, MainCommand body) { framework_[std::move(name)] = std::move(body); }

bool Dispatcher::has_command(std::string_view name) const { return commands_.find(name) != commands_.end(); }

std::optional<RunsOn> Dispatcher::runs_on(std::string_view name) const {
  auto it = commands_.find(name);
  // An unknown name gives nullopt rather than a default kind.
  if (it == commands_.end()) return std::nullopt;
  return it->second.runs_on;
}

namespace {

// Each CommandResult becomes exactly one call: resolve with the value, or reject with the error's
// message.
void answer(const Reply& reply, CommandResult result) {
  if (result) {
    reply.resolve(std::move(*result));
  } else {
    reply.reject(result.error().message());
  }
}

}  // namespace

void Dispatcher::dispatch(const Invocation& call, Reply reply) const {
  const std::string& name = call.command;
  if (name.starts_with("plugin:")) {
    // Permission is checked before the handler lookup, so a denied command is reported as not
    // allowed even when it has no handler.
    if (auto allowed = check_permission(name, call.window_label, call.own_content); !allowed) {
      reply.reject(allowed.error().message());
      return;
    }
    auto it = framework_.find(name);
    if (it == framework_.end()) {
      reply.reject(fmt::format("Command {} is not supported by this program", name));
      return;
    }
    // Framework handlers run synchronously on the calling thread.
    CommandContext ctx{app_, Args(name, call.payload)};
    answer(reply, it->second(ctx));
    return;
  }
  // Only the program's own pages reach its commands.
  if (!call.own_content) {
    reply.reject(fmt::format("Command {} not allowed by ACL", name));
    return;
  }
  auto it = commands_.find(name);
  if (it == commands_.end()) {
    reply.reject(fmt::format("Command {} not found", name));
    return;
  }
  const Entry& entry = it->second;
  if (entry.runs_on == RunsOn::MainThread) {
    CommandContext ctx{app_, Args(name, call.payload)};
    answer(reply, entry.main(ctx));
    return;
  }
  // A task reads its own arguments, so its argument errors come from the task.
  auto run = [](TaskCommand task_body, CommandContext task_ctx, Reply task_reply) -> common::runtime::Task<void> {
    answer(task_reply, co_await task_body(std::move(task_ctx)));
  };
  // The second argument receives any exception that escapes the task. It holds its own copies of
  // reply and name so that it can still answer after dispatch has returned.
  common::runtime::spawn_detached(run(entry.task, CommandContext{app_, Args(name, call.payload)}, reply),
                                  [reply, name](std::exception_ptr e) {
                                    std::string what = "unknown error";
                                    try {
                                      // Rethrowing is the only way to read an exception_ptr. An
                                      // exception not derived from std::exception keeps the text
                                      // "unknown error".
                                      std::rethrow_exception(e);
                                    } catch (const std::exception& ex) {
                                      what = ex.what();
                                    } catch (...) {
                                    }
                                    common::logging::error("korvane_desktop", "[Korvane] command {} failed: {}", name, what);
                                    reply.reject(fmt::format("command {} failed: {}", name, what));
                                  });
}

}  // namespace korvane_desktop::ipc
