// The program's own IPC commands, in one table: each one's name, where it
// runs, how its arguments are read and which body it calls. The shell's own
// bodies live here too.
#pragma once

#include "framework/dispatcher.hpp"
#include "framework/state.hpp"
#include "support/platform.hpp"
#include "version.hpp"

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

namespace korvane_desktop {

// Whether onboarding is still in progress, shared state registered at
// start-up. Written by `finish_onboarding`.
struct OnboardingActive {
  std::atomic<bool> value{false};
};

struct AppInfo {
  std::string version;
  std::string os;
  std::string arch;
};
nlohmann::ordered_json to_json(const AppInfo& info);

// The build's own values: {"version":kVersion,"os":<platform>,"arch":<cpu>},
// the version from the project's (version.hpp).
AppInfo get_app_info(common::Platform platform = common::build_platform());
nlohmann::ordered_json get_settings();
nlohmann::ordered_json get_desktop_app_entries();

// The system URL opener's program for the platform.
std::string_view url_opener(common::Platform platform = common::build_platform());

// Starts the system opener with `url` when it begins with "http://" or
// "https://" (byte for byte). Returns once the opener has started; the opener
// is reaped on a thread of its own, so the caller never waits for it.
common::Result<void> open_external_url(std::string_view url, common::Platform platform = common::build_platform());

// The program's own commands, in one table: each one's name, where it runs,
// the keys and types of its arguments and its body.
const std::vector<framework::Command>& commands();

// Adds every command of the table, in table order.
void register_commands(framework::Dispatcher& dispatcher);

// Registers the shared state the commands read: whether onboarding is in
// progress (not at first) and the Startkit's install run state.
void register_state(framework::StateRegistry& state);

}  // namespace korvane_desktop
