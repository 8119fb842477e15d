// The arguments of each IPC command as the page sends them: the first byte
// picks the command, the rest is the argument object's JSON text. Commands
// without side effects run through the dispatcher itself; for the others the
// arguments are read exactly as their bodies read them, without running them.
#include "fuzz_support.hpp"

#include "onboarding/update_check.hpp"
#include "shell/commands.hpp"
#include "framework/dispatcher.hpp"
#include "framework/event_listeners.hpp"
#include "framework/framework_commands.hpp"
#include "framework/permissions.hpp"
#include "startkit/plan.hpp"
#include "support/record.hpp"
#include "testing/desktop/fake_app.hpp"

#include <optional>
#include <string>

namespace framework = korvane_desktop::framework;

namespace {

enum class Run { Dispatch, SettingsAndChoices, Request, Url };

struct Command {
  const char* name;
  Run run;
};

constexpr Command kCommands[] = {
    {"plugin:event|listen", Run::Dispatch},   {"plugin:event|unlisten", Run::Dispatch},
    {"plugin:event|emit", Run::Dispatch},     {"plugin:event|emit_to", Run::Dispatch},
    {"set_ui_locale", Run::Dispatch},         {"startkit_plan", Run::Dispatch},
    {"get_app_info", Run::Dispatch},          {"open_external_url", Run::Url},
    {"startkit_scan", Run::SettingsAndChoices}, {"start_startkit_install", Run::SettingsAndChoices},
    {"scan_agent_install_status", Run::SettingsAndChoices}, {"check_agent_updates", Run::Request},
};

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
  const Command& command = kCommands[data[0] % std::size(kCommands)];
  // The highest bit of the first byte sends a byte payload instead of an object.
  std::optional<std::string> payload;
  if ((data[0] & 0x80) == 0) payload = std::string(korvane_fuzz::text_of(data + 1, size - 1));

  switch (command.run) {
    case Run::Dispatch:
      dispatch(command, std::move(payload));
      break;
    case Run::Url: {
      const framework::Args args(command.name, payload);
      (void)args.text("url");
      break;
    }
    case Run::SettingsAndChoices: {
      const framework::Args args(command.name, payload);
      auto read = korvane_desktop::settings_and_choices(args);
      if (!read) break;
      const nlohmann::json plain(read->settings);
      (void)plain.size();
      break;
    }
    case Run::Request: {
      const framework::Args args(command.name, payload);
      auto request = args.get<korvane_desktop::onboarding::AgentUpdateCheckRequest>("request");
      (void)request;
      break;
    }
  }
  return 0;
}
