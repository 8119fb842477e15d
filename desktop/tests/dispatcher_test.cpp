#include "shell/commands.hpp"
#include "framework/dispatcher.hpp"
#include "framework/event_listeners.hpp"
#include "framework/framework_commands.hpp"
#include "startkit/install_run.hpp"
#include "startkit/report.hpp"
#include "testing/desktop/fake_app.hpp"
#include "testing/fixtures.hpp"
#include "version.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <future>
#include <algorithm>
#include <filesystem>
#include <iterator>
#include <regex>

namespace korvane_desktop {
namespace {

using framework::Json;
using korvane_testing::FakeApp;

struct Answer {
  bool ok = false;
  Json value;
  std::string text() const { return value.is_string() ? value.get<std::string>() : value.dump(); }
};

class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() : permissions(builtin()), dispatcher(app, permissions) {
    register_commands(dispatcher);
    framework::add_framework_commands(dispatcher, listeners, {"Korvane", "0.7.12", "dev.korvane.desktop"});
  }

  Answer call(const std::string& cmd, std::optional<std::string> payload = std::string("{}"),
              const std::string& window = "main") {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    framework::Invocation inv{cmd, window, std::move(payload)};
    dispatcher.dispatch(inv, framework::Reply{[promise](bool ok, Json v) { promise->set_value(Answer{ok, std::move(v)}); }});
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer for " << cmd;
      return {};
    }
    return future.get();
  }

  static framework::Permissions builtin() {
    auto p = framework::builtin_permissions();
    EXPECT_TRUE(p) << p.error().full();
    return p ? std::move(*p) : framework::Permissions();
  }

  FakeApp app;
  framework::EventListeners listeners;
  framework::Permissions permissions;
  framework::Dispatcher dispatcher;
};

// The dispatcher answers the table's commands, in table order, each where the
// table says it runs and with the body for that place.
TEST_F(DispatchTest, EveryCommandIsRegisteredWhereItRuns) {
  using framework::RunsOn;
  const std::vector<framework::Command>& table = commands();
  ASSERT_EQ(dispatcher.command_names().size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const framework::Command& command = table[i];
    EXPECT_EQ(dispatcher.command_names()[i], command.name);
    ASSERT_TRUE(dispatcher.runs_on(command.name).has_value()) << command.name;
    EXPECT_EQ(*dispatcher.runs_on(command.name), command.runs_on) << command.name;
    EXPECT_EQ(static_cast<bool>(command.main), command.runs_on == RunsOn::MainThread) << command.name;
    EXPECT_EQ(static_cast<bool>(command.task), command.runs_on == RunsOn::Task) << command.name;
    EXPECT_TRUE(static_cast<bool>(command.read_args)) << command.name;
  }
}

// One entry of the page's CommandMap: the command's name and the keys of its
// arguments, sorted.
struct PageCommand {
  std::string name;
  std::vector<std::string> args;
};

// The keys written at the top level of a TypeScript object type's body (the
// text between its braces).
std::vector<std::string> top_level_keys(std::string_view body) {
  static const std::regex key(R"re(^\s*"?([A-Za-z_][A-Za-z0-9_-]*)"?\??\s*:)re");
  std::vector<std::string> keys;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= body.size(); ++i) {
    const char c = i < body.size() ? body[i] : ';';
    if (c == '{') ++depth;
    if (c == '}') --depth;
    if (depth == 0 && (c == ';' || c == ',' || c == '\n')) {
      const std::string field(body.substr(start, i - start));
      std::smatch m;
      if (std::regex_search(field, m, key)) keys.push_back(m[1]);
      start = i + 1;
    }
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The body of `export interface <name> {`...`\n}` in `text`, empty when absent.
std::string interface_body(const std::string& text, const std::string& name) {
  const std::string head = "export interface " + name + " {";
  const std::size_t start = text.find(head);
  const std::size_t end = text.find("\n}", start);
  EXPECT_NE(start, std::string::npos) << name;
  EXPECT_NE(end, std::string::npos) << name;
  if (start == std::string::npos || end == std::string::npos) return {};
  return text.substr(start + head.size(), end - start - head.size());
}

// A source file of the page (below desktop-ui/src).
std::string page_source(const std::string& name) {
  return korvane_testing::read_file(std::filesystem::path(KORVANE_TEST_DIR) / "../desktop-ui/src" / name);
}

// The entries of the page's CommandMap (desktop-ui/src/ipc/command_map.ts),
// in the order written, each with the keys of its `args`: an object type
// written in place, `NoArgs`, or an interface of the same file.
std::vector<PageCommand> page_command_map() {
  const std::string text = page_source("ipc/command_map.ts");
  const std::string body = interface_body(text, "CommandMap");
  static const std::regex entry(R"re(\n  "?([a-z_:|]+)"?: \{ args: (\{[^\n]*?\}|[A-Za-z]+); result:)re");
  std::vector<PageCommand> entries;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), entry); it != std::sregex_iterator(); ++it) {
    const std::string args = (*it)[2];
    PageCommand command{(*it)[1], {}};
    if (args.starts_with("{")) {
      command.args = top_level_keys(std::string_view(args).substr(1, args.size() - 2));
    } else if (args != "NoArgs") {
      command.args = top_level_keys(interface_body(text, args));
    }
    entries.push_back(std::move(command));
  }
  // Every entry is read with its arguments, none passed over.
  static const std::regex any_entry(R"re(\n  "?[a-z_:|]+"?: \{)re");
  EXPECT_EQ(static_cast<std::size_t>(std::distance(std::sregex_iterator(body.begin(), body.end(), any_entry),
                                                   std::sregex_iterator())),
            entries.size());
  return entries;
}

// The command table is written once, in the shell; the capability file and
// the page's map are held against it: every framework command the program
// answers is granted to window `main`, no grant names one of the program's own
// commands (they need none), and the page's map lists exactly the program's
// own commands, in table order and each with the table's argument keys, beside
// framework commands that are answered and granted.
TEST_F(DispatchTest, TheCapabilityFileAndThePagesMapAgreeWithTheTable) {
  const std::vector<std::string_view> own = dispatcher.command_names();
  ASSERT_FALSE(own.empty());
  for (std::string_view name : dispatcher.framework_command_names()) {
    EXPECT_TRUE(permissions.check(name, "main")) << name;
  }
  for (std::string_view name : own) {
    EXPECT_FALSE(name.starts_with("plugin:")) << name;
    for (const std::string& granted : permissions.commands()) {
      EXPECT_NE(granted.substr(granted.find('|') + 1), name) << granted;
    }
  }

  std::vector<std::string> page_own;
  const std::vector<std::string_view> answered = dispatcher.framework_command_names();
  for (const PageCommand& entry : page_command_map()) {
    if (!entry.name.starts_with("plugin:")) {
      page_own.push_back(entry.name);
      const auto& table = commands();
      auto command = std::find_if(table.begin(), table.end(),
                                  [&](const framework::Command& c) { return c.name == entry.name; });
      if (command == table.end()) continue;
      std::vector<std::string> keys = command->args;
      std::sort(keys.begin(), keys.end());
      EXPECT_EQ(entry.args, keys) << entry.name;
      continue;
    }
    EXPECT_TRUE(permissions.check(entry.name, "main")) << entry.name;
    EXPECT_NE(std::find(answered.begin(), answered.end(), entry.name), answered.end()) << entry.name;
  }
  EXPECT_EQ(page_own, std::vector<std::string>(own.begin(), own.end()));
}

// Besides the command names, the page and the program share the names of
// the events the program sends (the page's EventMap lists exactly those it
// listens for) and the text with which a second Startkit install run is
// refused (the page tells a refusal from other failures by it).
TEST(PageContract, EventNamesAndTheRefusalTextAgreeWithTheProgram) {
  const std::string map = page_source("ipc/command_map.ts");
  std::vector<std::string> sent{std::string(startkit::kProgressEvent), std::string(startkit::kCompleteEvent)};
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(top_level_keys(interface_body(map, "EventMap")), sent);

  const std::string rows = page_source("onboarding/rows.ts");
  static const std::regex refusal(R"re(\nexport const RUN_ALREADY_ACTIVE = "([^"\\]*)";\n)re");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(rows, m, refusal)) << "no RUN_ALREADY_ACTIVE in rows.ts";
  EXPECT_EQ(m[1].str(), startkit::kRunAlreadyActive);
}

TEST_F(DispatchTest, UnknownNamesAreNotFound) {
  for (std::string name : {"GET_APP_INFO", "Get_App_Info", "get_app_info ", "", "list-agents", "nope"}) {
    Answer a = call(name);
    EXPECT_FALSE(a.ok) << name;
    EXPECT_EQ(a.text(), "Command " + name + " not found");
  }
}

// The one version, from the project: the text that get_app_info and
// plugin:app|version answer, and the numbers the webview's automation
// session reports, agree.
TEST(Version, TextAndNumbersComeFromTheProjectsVersion) {
  EXPECT_EQ(kVersion, "0.7.12");
  EXPECT_EQ(fmt::format("{}.{}.{}", kVersionMajor, kVersionMinor, kVersionPatch), kVersion);
  EXPECT_EQ(get_app_info().version, kVersion);
}

TEST_F(DispatchTest, ShellBodiesAnswerExactly) {
  Answer info = call("get_app_info");
  ASSERT_TRUE(info.ok);
  EXPECT_EQ(info.value.dump(), R"({"version":"0.7.12","os":"linux","arch":"x86_64"})");
  EXPECT_EQ(to_json(get_app_info(common::Platform::MacOS)).dump(),
            R"({"version":"0.7.12","os":"macos","arch":"x86_64"})");
  Answer settings = call("get_settings");
  ASSERT_TRUE(settings.ok);
  EXPECT_EQ(settings.value.dump(), "{}");
  Answer entries = call("get_desktop_app_entries");
  ASSERT_TRUE(entries.ok);
  EXPECT_TRUE(entries.value.is_null());
}

TEST_F(DispatchTest, ArgumentErrorsInTableOrderAndWording) {
  struct Case {
    std::string cmd;
    std::optional<std::string> payload;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"open_external_url", "{}",
       "invalid args `url` for command `open_external_url`: command open_external_url missing required key url"},
      {"open_external_url", R"({"url":5})",
       "invalid args `url` for command `open_external_url`: invalid type: integer, expected a string at line 1 column 9"},
      {"open_external_url", R"({"url":null})",
       "invalid args `url` for command `open_external_url`: invalid type: null, expected a string at line 1 column 11"},
      {"open_external_url", std::nullopt,
       "invalid args `url` for command `open_external_url`: command open_external_url expected a value for key url "
       "but the IPC call used a bytes payload"},
      {"set_ui_locale", R"({"Locale":"en"})",
       "invalid args `locale` for command `set_ui_locale`: command set_ui_locale missing required key locale"},
      {"startkit_plan", "{}",
       "invalid args `choices` for command `startkit_plan`: command startkit_plan missing required key choices"},
      // Tasks read their own arguments; `settings` comes before `choices`.
      {"startkit_scan", "{}",
       "invalid args `settings` for command `startkit_scan`: command startkit_scan missing required key settings"},
      {"startkit_scan", R"({"settings":null})",
       "invalid args `choices` for command `startkit_scan`: command startkit_scan missing required key choices"},
      {"start_startkit_install", R"({"choices":{}})",
       "invalid args `settings` for command `start_startkit_install`: command start_startkit_install missing "
       "required key settings"},
      {"scan_agent_install_status", R"({"choices":{}})",
       "invalid args `settings` for command `scan_agent_install_status`: command scan_agent_install_status missing "
       "required key settings"},
      {"check_agent_updates", "{}",
       "invalid args `request` for command `check_agent_updates`: command check_agent_updates missing required key "
       "request"},
  };
  for (const auto& c : cases) {
    Answer a = call(c.cmd, c.payload);
    EXPECT_FALSE(a.ok) << c.cmd;
    EXPECT_EQ(a.text(), c.expected) << c.cmd;
  }
}

TEST_F(DispatchTest, MalformedPayloadIsAnArgumentErrorNotACrash) {
  for (std::string payload : {"", "[1,2]", "{\"url\":", "\"text\"", "null"}) {
    Answer a = call("open_external_url", payload);
    EXPECT_FALSE(a.ok) << payload;
    EXPECT_TRUE(a.text().starts_with("invalid args `url` for command `open_external_url`: ")) << a.text();
  }
}

TEST_F(DispatchTest, PermissionCheck) {
  struct Case {
    std::string cmd;
    std::string window;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"plugin:event|listen", "main", true},
      {"plugin:event|unlisten", "main", true},
      {"plugin:window|start_dragging", "main", true},
      {"plugin:window|internal_toggle_maximize", "main", true},
      {"plugin:dialog|open", "main", true},
      {"plugin:shell|open", "main", true},
      {"plugin:app|version", "main", true},
      // Not granted.
      {"plugin:dialog|message", "main", false},
      {"plugin:dialog|save", "main", false},
      {"plugin:window|close", "main", false},
      {"plugin:event|LISTEN", "main", false},
      {"plugin:", "main", false},
      // Granted, but to window `main` only (another page's call is not
      // answered at all: the engine test shows it).
      {"plugin:event|listen", "other", false},
      // The program's own commands skip the list.
      {"get_app_info", "other", true},
      {"anything_else", "main", true},
  };
  for (const auto& c : cases) {
    auto r = permissions.check(c.cmd, c.window);
    EXPECT_EQ(r.has_value(), c.allowed) << c.cmd << " " << c.window;
    if (!c.allowed) {
      EXPECT_EQ(r.error().message(), "Command " + c.cmd + " not allowed by ACL");
      Answer a = call(c.cmd, "{}", c.window);
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.text(), "Command " + c.cmd + " not allowed by ACL");
    }
  }
  EXPECT_EQ(permissions.commands().size(), 95u);
  for (const auto& name : permissions.commands()) EXPECT_TRUE(permissions.check(name, "main")) << name;
}

TEST_F(DispatchTest, GrantedButUnusedFrameworkCommandsSayTheyAreUnsupported) {
  Answer a = call("plugin:menu|new");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text(), "Command plugin:menu|new is not supported by this program");
  Answer name = call("plugin:app|name");
  ASSERT_TRUE(name.ok);
  EXPECT_EQ(name.value, "Korvane");
}

TEST_F(DispatchTest, EventSubscriptions) {
  Answer first = call("plugin:event|listen", R"({"event":"startkit-progress","target":{"kind":"Any"},"handler":7})");
  Answer second = call("plugin:event|listen", R"({"event":"startkit-progress","target":{"kind":"Any"},"handler":9})");
  ASSERT_TRUE(first.ok && second.ok);
  EXPECT_NE(first.value, second.value);
  auto l = listeners.listeners("startkit-progress");
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].handler, 7u);
  EXPECT_EQ(l[1].handler, 9u);

  Answer off = call("plugin:event|unlisten", R"({"event":"startkit-progress","eventId":)" + first.value.dump() + "}");
  ASSERT_TRUE(off.ok);
  EXPECT_TRUE(off.value.is_null());
  l = listeners.listeners("startkit-progress");
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].handler, 9u);

  Answer bad = call("plugin:event|listen", R"({"event":"x","handler":-1})");
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.text().starts_with("invalid args `handler` for command `plugin:event|listen`: ")) << bad.text();

  Answer emitted = call("plugin:event|emit", R"({"event":"ping","payload":{"n":1}})");
  ASSERT_TRUE(emitted.ok);
  app.drain();
  ASSERT_EQ(app.ops.size(), 1u);
  EXPECT_EQ(app.ops[0], R"(emit ping {"n":1})");
}

TEST_F(DispatchTest, OpenExternalUrlChecksTheSchemeByteForByte) {
  korvane_testing::TempDir dir;
  auto log = dir / "argv.txt";
  korvane_testing::write_script(dir.path(), "xdg-open", "printf '%s|' \"$@\" > '" + log.string() + "'\necho noise\n");
  korvane_testing::ScopedEnv path("PATH", dir.path().string());

  for (std::string url : {"HTTPS://example.com", " https://example.com", "mailto:a@b.c", "file:///etc/passwd", "",
                          "ftp://x", "https:/x", "javascript:alert(1)"}) {
    Answer a = call("open_external_url", Json{{"url", url}}.dump());
    EXPECT_FALSE(a.ok) << url;
    EXPECT_EQ(a.text(), "refused to open non-http URL: " + url);
  }
  EXPECT_FALSE(std::filesystem::exists(log));

  for (std::string url : {"http://", "https://example.com/a b?c=d&e=`f`;$(g)"}) {
    std::filesystem::remove(log);
    Answer a = call("open_external_url", Json{{"url", url}}.dump());
    ASSERT_TRUE(a.ok) << a.text();
    EXPECT_TRUE(a.value.is_null());
    // The opener gets the text as its one argument, without a shell between.
    for (int i = 0; i < 200 && !std::filesystem::exists(log); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(korvane_testing::read_file(log), url + "|");
  }
}

TEST_F(DispatchTest, OpenExternalUrlReportsAnOpenerThatCannotStart) {
  korvane_testing::TempDir dir;
  korvane_testing::ScopedEnv path("PATH", dir.path().string());
  Answer a = call("open_external_url", R"({"url":"https://example.com"})");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text(), "failed to open url: xdg-open: program not found on PATH");
}

TEST_F(DispatchTest, OpenExternalUrlDoesNotWaitForTheOpener) {
  korvane_testing::TempDir dir;
  korvane_testing::write_script(dir.path(), "xdg-open", "sleep 5\n");
  korvane_testing::ScopedEnv path("PATH", dir.path().string());
  auto start = std::chrono::steady_clock::now();
  Answer a = call("open_external_url", R"({"url":"https://example.com"})");
  EXPECT_TRUE(a.ok);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(DispatchTest, SetUiLocaleRelabelsTheTray) {
  app.tray_exists = true;
  app.tray_spec.id = "main";
  Answer a = call("set_ui_locale", R"({"locale":"  ZH-Hans\n"})");
  ASSERT_TRUE(a.ok) << a.text();
  ASSERT_EQ(app.tray_menu.size(), 3u);
  EXPECT_EQ(app.tray_menu[0].label, "显示窗口");
  EXPECT_EQ(app.tray_menu[2].label, "退出");

  Answer bad = call("set_ui_locale", R"({"locale":"zh-TW"})");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.text(), "unsupported locale: zh-TW");
  EXPECT_EQ(app.tray_menu[0].label, "显示窗口");
}

TEST_F(DispatchTest, TaskThatThrowsIsRejectedNotFatal) {
  dispatcher.add(framework::task_command("boom", [](framework::CommandContext) -> common::runtime::Task<framework::CommandResult> {
    throw std::runtime_error("kaput");
    co_return Json(nullptr);
  }));
  Answer a = call("boom");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text(), "command boom failed: kaput");
}

// A body run on the UI thread that throws is rejected the way a task's is,
// instead of leaving through the toolkit's callback; the next call is served.
TEST_F(DispatchTest, MainThreadBodyThatThrowsIsRejectedNotFatal) {
  struct Case {
    std::string name;
    std::function<void()> thrower;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"boom_main", [] { throw std::runtime_error("kaput"); }, "command boom_main failed: kaput"},
      {"boom_other", [] { throw 42; }, "command boom_other failed: unknown error"},
  };
  for (const Case& c : cases) {
    dispatcher.add(framework::main_thread_command(c.name, [thrower = c.thrower](framework::CommandContext&)
                                                              -> framework::CommandResult {
      thrower();
      return Json(nullptr);
    }));
    Answer a = call(c.name);
    EXPECT_FALSE(a.ok) << c.name;
    EXPECT_EQ(a.text(), c.answer);
  }
  // A framework command's body runs on the UI thread as well.
  dispatcher.add_framework("plugin:app|version", [](framework::CommandContext&) -> framework::CommandResult {
    throw std::runtime_error("no version");
  });
  Answer framework_call = call("plugin:app|version");
  EXPECT_FALSE(framework_call.ok);
  EXPECT_EQ(framework_call.text(), "command plugin:app|version failed: no version");
  Answer next = call("get_settings");
  EXPECT_TRUE(next.ok) << next.text();
}

}  // namespace
}  // namespace korvane_desktop

namespace korvane_desktop {
namespace {

// Reading a `settings` argument of 80,000 keys once held a runtime thread for
// minutes; the value keeps the keys in the order sent.
TEST(DispatchArgs, LargeSettingsObjectIsReadWhole) {
  constexpr int kKeys = 80000;
  std::string payload = R"({"settings":{)";
  for (int i = 0; i < kKeys; ++i) payload += "\"s" + std::to_string(i) + "\":[" + std::to_string(i) + "],";
  payload += R"("s1":"later"},"choices":{}})";
  const framework::Args args("startkit_scan", payload);
  auto settings = args.value("settings");
  ASSERT_TRUE(settings) << settings.error().full();
  ASSERT_TRUE(settings->is_object());
  ASSERT_EQ(settings->size(), static_cast<std::size_t>(kKeys));
  auto it = settings->begin();
  EXPECT_EQ(it.key(), "s0");
  EXPECT_EQ(it.value(), Json::array({0}));
  ++it;
  EXPECT_EQ(it.key(), "s1");
  EXPECT_EQ(it.value(), "later");
  EXPECT_EQ(std::prev(settings->end()).key(), "s79999");
  EXPECT_EQ(std::prev(settings->end()).value(), Json::array({79999}));
}

TEST_F(DispatchTest, StartkitPlanReadsChoicesStrictly) {
  Answer plan = call("startkit_plan", R"({"choices":{"agents":["codex"],"source":"global"}})");
  ASSERT_TRUE(plan.ok) << plan.text();
  EXPECT_EQ(plan.value["platform"], "linux");
  EXPECT_EQ(plan.value["source"], "global");
  EXPECT_TRUE(plan.value["itemIds"].is_array());

  Answer dup = call("startkit_plan", R"({"choices":{"agents":[],"agents":["codex"]}})");
  EXPECT_FALSE(dup.ok);
  EXPECT_TRUE(dup.text().starts_with("invalid args `choices` for command `startkit_plan`: duplicate field `agents`"))
      << dup.text();

  Answer wrong = call("startkit_plan", R"({"choices":{"agents":"codex"}})");
  EXPECT_FALSE(wrong.ok);
  EXPECT_TRUE(wrong.text().starts_with("invalid args `choices` for command `startkit_plan`: ")) << wrong.text();

  Answer manifest = call("startkit_manifest");
  ASSERT_TRUE(manifest.ok) << manifest.text();
  EXPECT_TRUE(manifest.value["sources"].contains("global"));
}

}  // namespace
}  // namespace korvane_desktop
