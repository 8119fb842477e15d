// The window's command permissions, read from the capability file built
// into the program.
#include "framework/permissions.hpp"

#include <gtest/gtest.h>

#include <map>

namespace korvane_desktop::framework {
namespace {

// The capability built into the program is loaded once, on first use, and shared by every test
// here. If loading fails, the test that first called this records the failure, and an empty
// `Permissions` is kept; that empty set refuses every plugin command.
const Permissions& builtin() {
  static const Permissions permissions = [] {
    auto p = builtin_permissions();
    EXPECT_TRUE(p) << p.error().full();
    return p ? std::move(*p) : Permissions();
  }();
  return permissions;
}

// A match must be exact on both the command and the window label: case, trailing spaces and extra
// `|` parts all cause a refusal. Names that do not start with the lower-case prefix `plugin:`,
// including "Plugin:dialog|message", are never checked against the list and are allowed for any
// window.
TEST(Permissions, BuiltInCapabilityGrantsAndRefuses) {
  struct Case {
    std::string_view cmd;
    std::string_view window;
    bool allowed;
  };
  const std::vector<Case> cases = {
      // What the page uses.
      {"plugin:event|listen", "main", true},
      {"plugin:event|unlisten", "main", true},
      {"plugin:window|start_dragging", "main", true},
      {"plugin:window|internal_toggle_maximize", "main", true},
      // Granted, though the page does not use them.
      {"plugin:event|emit", "main", true},
      {"plugin:event|emit_to", "main", true},
      {"plugin:app|version", "main", true},
      {"plugin:app|framework_version", "main", true},
      {"plugin:image|rgba", "main", true},
      {"plugin:menu|set_as_windows_menu_for_nsapp", "main", true},
      {"plugin:path|resolve_directory", "main", true},
      {"plugin:resources|close", "main", true},
      {"plugin:tray|set_icon_with_as_template", "main", true},
      {"plugin:webview|internal_toggle_devtools", "main", true},
      {"plugin:window|title", "main", true},
      {"plugin:dialog|open", "main", true},
      {"plugin:shell|open", "main", true},
      // Not granted: the plugins' other commands, commands outside the
      // groups' sets, other spellings.
      {"plugin:dialog|message", "main", false},
      {"plugin:dialog|save", "main", false},
      {"plugin:shell|execute", "main", false},
      {"plugin:window|close", "main", false},
      {"plugin:window|set_title", "main", false},
      {"plugin:webview|create_webview", "main", false},
      {"plugin:fs|read_file", "main", false},
      {"plugin:event|LISTEN", "main", false},
      {"plugin:event|listen ", "main", false},
      {"plugin:event|", "main", false},
      {"plugin:event", "main", false},
      {"plugin:", "main", false},
      {"plugin:app|name|x", "main", false},
      // Granted, but to window `main` only (another page's call is not
      // answered at all: the engine test shows it).
      {"plugin:event|listen", "other", false},
      {"plugin:event|listen", "Main", false},
      {"plugin:event|listen", "", false},
      // The program's own commands skip the list.
      {"get_app_info", "other", true},
      {"anything_else", "main", true},
      {"Plugin:dialog|message", "main", true},
  };
  for (const auto& c : cases) {
    auto r = builtin().check(c.cmd, c.window);
    EXPECT_EQ(r.has_value(), c.allowed) << c.cmd << " " << c.window;
    if (!r) {
      // A refusal always has this one message shape, whatever the reason: an unknown command, the
      // wrong window, or a malformed name.
      EXPECT_EQ(r.error().message(), "Command " + std::string(c.cmd) + " not allowed by ACL");
    }
  }
}

// Every granted name is `group|command`, and each one passes the check for window "main". The
// group counts add up to 95 (8+4+5+22+8+1+12+4+29+1+1), which is the total checked at the end.
TEST(Permissions, BuiltInCapabilityHoldsTheGroupsOfWindowMain) {
  const Permissions& p = builtin();
  EXPECT_EQ(p.identifier(), "default");
  EXPECT_EQ(p.windows(), (std::vector<std::string>{"main"}));
  std::map<std::string, int> per_group;
  for (const auto& name : p.commands()) {
    auto bar = name.find('|');
    ASSERT_NE(bar, std::string::npos) << name;
    ++per_group[name.substr(0, bar)];
    EXPECT_TRUE(p.check(name, "main")) << name;
  }
  EXPECT_EQ(per_group, (std::map<std::string, int>{{"plugin:app", 8},
                                                   {"plugin:event", 4},
                                                   {"plugin:image", 5},
                                                   {"plugin:menu", 22},
                                                   {"plugin:path", 8},
                                                   {"plugin:resources", 1},
                                                   {"plugin:tray", 12},
                                                   {"plugin:webview", 4},
                                                   {"plugin:window", 29},
                                                   {"plugin:dialog", 1},
                                                   {"plugin:shell", 1}}));
  EXPECT_EQ(p.commands().size(), 95u);
}

// A default-built `Permissions` has no grants, so every plugin command is refused. Program
// commands still pass, because they never reach the list.
TEST(Permissions, NothingIsGrantedWithoutACapability) {
  Permissions none;
  EXPECT_FALSE(none.check("plugin:event|listen", "main"));
  EXPECT_TRUE(none.check("get_app_info", "main"));
}

// Each message ends with the line and column where reading stopped. For example, the trailing `x`
// after the closing brace is at column 57, and empty text fails at column 1. The command granted
// twice is spread across two grant entries, and its message has no position.
TEST(Permissions, CapabilityFileFaults) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {R"({"identifier":"default","windows":["main"],"grants":[]} x)", "trailing characters at line 1 column 57"},
      {R"([])", "invalid length 0, expected struct Capability with 4 elements at line 1 column 1"},
      {R"({"windows":["main"],"grants":[]})", "missing field `identifier` at line 1 column 1"},
      {R"({"identifier":"","windows":["main"],"grants":[]})",
       "invalid identifier, expected a name at line 1 column 16"},
      {R"({"identifier":"default","grants":[]})", "missing field `windows` at line 1 column 1"},
      {R"({"identifier":"default","windows":[],"grants":[]})",
       "invalid windows, expected at least one label at line 1 column 35"},
      {R"({"identifier":"default","windows":"main","grants":[]})",
       "invalid type: string, expected a sequence at line 1 column 40"},
      {R"({"identifier":"default","windows":["main",""],"grants":[]})", "invalid window label at line 1 column 44"},
      {R"({"identifier":"default","windows":["main"]})", "missing field `grants` at line 1 column 1"},
      {R"({"identifier":"default","windows":["main"],"windows":["x"],"grants":[]})",
       "duplicate field `windows` at line 1 column 54"},
      {R"({"identifier":"default","windows":["main"],"grants":[{"group":"event","commands":["listen"]}]})",
       "invalid group, expected `plugin:` and a lower-case name at line 1 column 69"},
      {R"({"identifier":"default","windows":["main"],"grants":[{"group":"plugin:","commands":["listen"]}]})",
       "invalid group, expected `plugin:` and a lower-case name at line 1 column 71"},
      {R"({"identifier":"default","windows":["main"],"grants":[{"group":"plugin:ev|x","commands":["listen"]}]})",
       "invalid group, expected `plugin:` and a lower-case name at line 1 column 75"},
      {R"({"identifier":"default","windows":["main"],"grants":[{"group":"plugin:event"}]})",
       "missing field `commands` at line 1 column 54"},
      {R"({"identifier":"default","windows":["main"],"grants":[{"group":"plugin:event","commands":["listen","Emit"]}]})",
       "invalid command, expected lower-case letters, digits and `_` at line 1 column 104"},
      {R"({"identifier":"default","windows":["main"],"grants":[{"group":"plugin:event","commands":[""]}]})",
       "invalid command, expected lower-case letters, digits and `_` at line 1 column 91"},
      {R"({"identifier":"default","windows":["main"],"grants":[{"group":"plugin:event","commands":[1]}]})",
       "invalid type: integer, expected a string at line 1 column 91"},
      {R"({"identifier":"default","windows":["main"],"grants":[{"group":"plugin:event","commands":["listen"]},)"
       R"({"group":"plugin:event","commands":["unlisten","listen"]}]})",
       "command plugin:event|listen is granted twice"},
  };
  for (const auto& c : cases) {
    auto r = read_capability(c.text);
    // `ASSERT` rather than `EXPECT`: a case that parses by mistake would have no error to read on
    // the next line.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().full(), c.error) << c.text;
  }
}

// The unknown top-level key is ignored, and a grant with an empty command list adds nothing. Both
// listed windows receive the grant, while a window that is not listed gets nothing.
TEST(Permissions, ASmallCapabilityGrantsItsWindowsOnly) {
  auto p = read_capability(R"({"identifier":"x","windows":["main","about"],
    "grants":[{"group":"plugin:event","commands":["listen"]},{"group":"plugin:app","commands":[]}],
    "later":"keys the reader does not know are left alone"})");
  ASSERT_TRUE(p) << p.error().full();
  EXPECT_EQ(p->commands(), (std::vector<std::string>{"plugin:event|listen"}));
  EXPECT_TRUE(p->check("plugin:event|listen", "about"));
  EXPECT_FALSE(p->check("plugin:event|unlisten", "about"));
  EXPECT_FALSE(p->check("plugin:event|listen", "settings"));
}

}  // namespace
}  // namespace korvane_desktop::framework
