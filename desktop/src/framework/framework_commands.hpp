// The framework's own commands that the page uses: event subscription and
// emission, window dragging and maximizing, and the application's identity.
// Every other granted framework command answers that it is not supported.
#pragma once

#include "framework/dispatcher.hpp"
#include "framework/event_listeners.hpp"

#include <string>

namespace korvane_desktop::framework {

struct AppIdentity {
  std::string name;
  std::string version;
  std::string identifier;
};

// Registers the commands on `dispatcher`. `listeners` must outlive it; both
// are used on the UI thread only.
void add_framework_commands(Dispatcher& dispatcher, EventListeners& listeners, AppIdentity identity);

}  // namespace korvane_desktop::framework
