// The window's command permissions: which framework and plugin commands
// ("plugin:" names) a window may call. They are data, a capability file
// embedded at build time (desktop/capabilities/default.json) and read once
// at start-up with the strict record reader:
//
//   {
//     "identifier": "default",
//     "description": "...",             (optional)
//     "windows": ["main"],               the window labels granted, exactly
//     "grants": [
//       {"group": "plugin:event", "commands": ["listen", "unlisten"]},
//       ...
//     ]
//   }
//
// Each grant allows "{group}|{command}" for every listed window (only the
// program's own pages call at all: the engine answers no other page). A
// command granted twice, a group without the "plugin:" prefix or a name
// outside lower-case letters, digits and "_" is a fault of the file.
#pragma once

#include "support/result.hpp"

#include <string>
#include <string_view>
#include <set>
#include <vector>

namespace korvane_desktop::framework {

class Permissions {
 public:
  // Grants nothing.
  Permissions() = default;

  // A "plugin:" command is allowed only when a grant names it for
  // `window_label`; anything else is "Command {} not allowed by ACL". Names
  // without the prefix are the program's own commands and pass.
  common::Result<void> check(std::string_view command, std::string_view window_label) const;

  const std::string& identifier() const { return identifier_; }
  const std::vector<std::string>& windows() const { return windows_; }
  // The granted full command names, in file order.
  const std::vector<std::string>& commands() const { return commands_; }

 private:
  friend common::Result<Permissions> read_capability(std::string_view json);

  std::string identifier_;
  std::vector<std::string> windows_;
  std::vector<std::string> commands_;
  std::set<std::string, std::less<>> granted_;
};

// Reads a capability file.
common::Result<Permissions> read_capability(std::string_view json);

// The program's own capability, as embedded at build time.
std::string_view builtin_capability_text();
common::Result<Permissions> builtin_permissions();

}  // namespace korvane_desktop::framework
