// The arguments of each IPC command as the page sends them: the first byte
// picks the command, the rest is the argument object's JSON text. The
// framework's commands and the program's commands without side effects run
// through the dispatcher itself; for the other commands of the shell's table
// the arguments are read as the table declares them, without running the body.
#include "fuzz_support.hpp"

#include "shell/commands.hpp"
#include "framework/dispatcher.hpp"
#include "framework/event_listeners.hpp"
#include "framework/framework_commands.hpp"
#include "framework/permissions.hpp"
#include "support/record.hpp"
#include "testing/desktop/fake_app.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace framework = korvane_desktop::framework;

namespace {

// The framework commands the page calls, and the program's own commands that
// are safe to run here: they answer from their arguments alone.
constexpr std::array<std::string_view, 4> kFrameworkCommands = {
    "plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit", "plugin:event|emit_to"};
constexpr std::array<std::string_view, 3> kRunWhole = {"set_ui_locale", "startkit_plan", "get_app_info"};

struct Command {
  std::string name;
  // Empty: run through the dispatcher; otherwise only the arguments are read.
  framework::ArgsReader read_args;
};

// The commands the first byte picks from: the framework's, then the table's
// that run whole or take arguments, in table order.
const std::vector<Command>& fuzzed_commands() {
  static const std::vector<Command> fuzzed = [] {
    std::vector<Command> list;
    for (std::string_view name : kFrameworkCommands) list.push_back(Command{std::string(name), {}});
    const auto& table = korvane_desktop::commands();
    for (std::string_view name : kRunWhole) {
      KORVANE_FUZZ_CHECK(std::any_of(table.begin(), table.end(),
                                     [&](const framework::Command& c) { return c.name == name; }));
    }
    for (const framework::Command& command : table) {
      const bool whole = std::find(kRunWhole.begin(), kRunWhole.end(), command.name) != kRunWhole.end();
      if (whole) {
        list.push_back(Command{command.name, {}});
      } else if (!command.args.empty()) {
        list.push_back(Command{command.name, command.read_args});
      }
    }
    return list;
  }();
  return fuzzed;
}

// The window's permissions, read once: the framework commands are answered
// as the program answers them, not refused before their arguments are read.
const framework::Permissions& permissions() {
  static const framework::Permissions builtin = [] {
    auto read = framework::builtin_permissions();
    KORVANE_FUZZ_CHECK(read.has_value());
    return std::move(*read);
  }();
  return builtin;
}

void dispatch(const Command& command, std::optional<std::string> payload) {
  korvane_testing::FakeApp app;
  framework::EventListeners listeners;
  framework::Dispatcher dispatcher(app, permissions());
  korvane_desktop::register_commands(dispatcher);
  framework::add_framework_commands(dispatcher, listeners, {"Korvane", "0.0.0", "dev.korvane.fuzz"});
  bool answered = false;
  dispatcher.dispatch(framework::Invocation{command.name, "main", std::move(payload)},
                      framework::Reply{[&](bool ok, framework::Json value) {
                        answered = true;
                        if (!ok) KORVANE_FUZZ_CHECK(value.is_string());
                        (void)common::record::dump(value);
                      }});
  KORVANE_FUZZ_CHECK(answered);
  app.drain();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::vector<Command>& commands = fuzzed_commands();
  const Command& command = commands[data[0] % commands.size()];
  // The highest bit of the first byte sends a byte payload instead of an object.
  std::optional<std::string> payload;
  if ((data[0] & 0x80) == 0) payload = std::string(korvane_fuzz::text_of(data + 1, size - 1));

  if (!command.read_args) {
    dispatch(command, std::move(payload));
  } else {
    const framework::Args args(command.name, payload);
    auto read = command.read_args(args);
    if (!read) KORVANE_FUZZ_CHECK(!read.error().message().empty());
  }
  return 0;
}
