#include "framework/framework_commands.hpp"

#include <fmt/format.h>

namespace korvane_desktop::framework {

namespace {

constexpr std::string_view kMain = "main";

}  // namespace

void add_framework_commands(Dispatcher& dispatcher, EventListeners& listeners, AppIdentity identity) {
  dispatcher.add_framework("plugin:event|listen", [&listeners](CommandContext& ctx) -> CommandResult {
    KORVANE_TRY(std::string event, ctx.args.text("event"));
    KORVANE_TRY(std::uint64_t handler, ctx.args.get<std::uint64_t>("handler"));
    return Json(listeners.listen(std::move(event), handler));
  });
  dispatcher.add_framework("plugin:event|unlisten", [&listeners](CommandContext& ctx) -> CommandResult {
    KORVANE_TRY(std::string event, ctx.args.text("event"));
    KORVANE_TRY(std::uint64_t id, ctx.args.get<std::uint64_t>("eventId"));
    listeners.unlisten(event, id);
    return Json(nullptr);
  });
  auto emit = [](CommandContext& ctx) -> CommandResult {
    KORVANE_TRY(std::string event, ctx.args.text("event"));
    auto payload = ctx.args.value("payload");
    ctx.app->emit(event, payload ? *payload : Json(nullptr));
    return Json(nullptr);
  };
  dispatcher.add_framework("plugin:event|emit", emit);
  dispatcher.add_framework("plugin:event|emit_to", emit);
  dispatcher.add_framework("plugin:window|start_dragging", [](CommandContext& ctx) -> CommandResult {
    if (!ctx.app->start_dragging(kMain)) return common::Error("failed to start dragging the window");
    return Json(nullptr);
  });
  dispatcher.add_framework("plugin:window|internal_toggle_maximize", [](CommandContext& ctx) -> CommandResult {
    ctx.app->toggle_maximize(kMain);
    return Json(nullptr);
  });
  dispatcher.add_framework("plugin:app|name", [n = identity.name](CommandContext&) -> CommandResult { return Json(n); });
  dispatcher.add_framework("plugin:app|version",
                           [v = identity.version](CommandContext&) -> CommandResult { return Json(v); });
  dispatcher.add_framework("plugin:app|identifier",
                           [i = identity.identifier](CommandContext&) -> CommandResult { return Json(i); });
}

}  // namespace korvane_desktop::framework
