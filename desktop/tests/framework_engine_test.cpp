// The window framework's platform-neutral engine, driven through a backend
// that records what it would hand the toolkit.
#include "framework/bridge.hpp"
#include "framework/engine_base.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace korvane_desktop::framework {
namespace {

using Json = nlohmann::ordered_json;

struct Ended {
  int code;
};
struct Died {
  std::string message;
};

// A backend without a toolkit: scripts and replies are recorded in the order
// the page would get them, the queue is drained by the test, window `main`
// exists once `create_window` ran.
class RecordingEngine final : public EngineBase {
 public:
  using EngineBase::close_requested;
  using EngineBase::drain_queue;
  using EngineBase::injected_script;
  using EngineBase::navigation_requested;
  using EngineBase::page_committed;
  using EngineBase::ready;
  using EngineBase::refuse_oversized_message;

  RecordingEngine(Builder builder, Context context) : EngineBase(std::move(builder), std::move(context)) {}

  std::vector<std::string> scripts;
  std::vector<std::string> ops;
  int drains_scheduled = 0;
  bool page = true;
  std::string fail_window;

  // The token of this run, as the injected script carries it.
  std::string token() const { return injected_script().substr(std::string_view("token=").size()); }
  // Posts a call the way ipc.js does, from our own page; its reply (through
  // the call's own reply channel) is recorded as "reply <id> <text>".
  void call(std::uint64_t id, std::string_view cmd, std::string_view args = "{}",
            std::string_view page_uri = "korvane://localhost/") {
    post_message(Json{{"token", token()}, {"cmd", cmd}, {"payload", args}}.dump(), page_uri, id);
  }
  void post_message(std::string_view text, std::string_view page_uri, std::uint64_t id) {
    handle_message(text, page_uri,
                   [this, id](const std::string& reply) { scripts.push_back(fmt::format("reply {} {}", id, reply)); });
  }

  bool has_window(std::string_view label) override { return label == "main"; }
  bool show_window(std::string_view label) override { return op("show", label); }
  bool hide_window(std::string_view label) override { return op("hide", label); }
  bool unminimize_window(std::string_view label) override { return op("unminimize", label); }
  bool focus_window(std::string_view label) override { return op("focus", label); }
  bool start_dragging(std::string_view label) override { return op("drag", label); }
  bool toggle_maximize(std::string_view label) override { return op("maximize", label); }
  common::Result<void> create_tray(TrayIconSpec) override { return common::Error("no tray here"); }
  common::Result<bool> set_tray_menu(std::string_view, const TrayMenu&) override { return false; }
  bool tray_shown(std::string_view) override { return false; }
  [[noreturn]] void run() override { throw Ended{-1}; }

 protected:
  void schedule_drain() override { ++drains_scheduled; }
  void evaluate_script(const std::string& script) override { scripts.push_back(script); }
  bool has_page() const override { return page; }
  common::Result<void> create_window() override {
    if (!fail_window.empty()) return common::Error(fail_window);
    ops.push_back("create main");
    return common::ok();
  }
  [[noreturn]] void end_process(int code) override { throw Ended{code}; }
  [[noreturn]] void die(std::string_view message) override { throw Died{std::string(message)}; }

 private:
  bool op(const char* name, std::string_view label) {
    ops.push_back(fmt::format("{} {}", name, label));
    return true;
  }
};

Context test_context() {
  Context ctx;
  ctx.identity = {"Korvane", "0.7.12", "dev.korvane.desktop"};
  ctx.window.label = "main";
  ctx.ipc_script = "token=@KORVANE_IPC_TOKEN@";
  auto permissions = builtin_permissions();
  EXPECT_TRUE(permissions) << permissions.error().full();
  if (permissions) ctx.permissions = std::move(*permissions);
  return ctx;
}

// The reply to call `id`, sent as the `seq`th item to the page.
std::string reply(std::uint64_t id, std::uint64_t seq, bool ok, const Json& value) {
  return fmt::format("reply {} {}", id, reply_text(seq, ok, value));
}

class EngineTest : public ::testing::Test {
 protected:
  // `say` sends an event, then answers; `fail` answers an error.
  static Builder builder() {
    Builder b;
    b.commands = [](Dispatcher& d) {
      d.add(main_thread_command("say", [](CommandContext& ctx) -> CommandResult {
        ctx.app->emit("said", Json{{"n", 1}});
        return Json("done");
      }));
      d.add(main_thread_command("fail", [](CommandContext&) -> CommandResult { return common::Error("it failed"); }));
    };
    return b;
  }
  // Subscribes the page to `event` with callback handle 9: the page's first
  // item.
  void listen(std::string_view event) {
    engine.call(100, "plugin:event|listen", Json{{"event", event}, {"handler", 9}}.dump());
    engine.drain_queue();
    ASSERT_EQ(engine.scripts.back(), reply(100, 1, true, 1));
  }

  RecordingEngine engine{builder(), test_context()};
};

TEST_F(EngineTest, InjectedScriptCarriesAFreshToken) {
  RecordingEngine other{builder(), test_context()};
  EXPECT_EQ(engine.token().size(), 32u);
  EXPECT_NE(engine.token(), other.token());
}

TEST_F(EngineTest, CallsAreAnsweredThroughTheQueue) {
  engine.call(1, "fail");
  engine.call(2, "nope");
  engine.call(3, "plugin:app|version");
  engine.call(4, "plugin:dialog|message");
  EXPECT_TRUE(engine.scripts.empty());  // nothing runs inline
  EXPECT_EQ(engine.drains_scheduled, 1);
  engine.drain_queue();
  EXPECT_EQ(engine.scripts, (std::vector<std::string>{
                                reply(1, 1, false, "it failed"),
                                reply(2, 2, false, "Command nope not found"),
                                reply(3, 3, true, "0.7.12"),
                                reply(4, 4, false, "Command plugin:dialog|message not allowed by ACL"),
                            }));
}

TEST_F(EngineTest, AnEventSentBeforeAnAnswerArrivesFirst) {
  listen("said");
  engine.scripts.clear();
  engine.call(5, "say");
  engine.drain_queue();
  EXPECT_EQ(engine.scripts,
            (std::vector<std::string>{event_script(2, "said", Json{{"n", 1}}), reply(5, 3, true, "done")}));
}

TEST_F(EngineTest, EventsWithoutListenersOrWithoutAPageAreDropped) {
  engine.emit("said", Json(1));
  engine.drain_queue();
  EXPECT_TRUE(engine.scripts.empty());
  listen("said");
  engine.scripts.clear();
  engine.page = false;
  engine.emit("said", Json(2));
  engine.drain_queue();
  EXPECT_TRUE(engine.scripts.empty());
  engine.page = true;
  engine.emit("said", Json(3));
  engine.drain_queue();
  EXPECT_EQ(engine.scripts, (std::vector<std::string>{event_script(2, "said", Json(3))}));
}

TEST_F(EngineTest, ANewPageDropsSubscriptionsAndAnswersOwedToTheOldOne) {
  listen("said");
  engine.scripts.clear();
  engine.call(6, "say");  // its event and answer are queued for the old page
  engine.page_committed();
  engine.drain_queue();
  EXPECT_TRUE(engine.scripts.empty());
  // The new page has no subscription, and is answered; its items are
  // counted anew.
  engine.emit("said", Json(1));
  engine.call(7, "plugin:app|name");
  engine.drain_queue();
  EXPECT_EQ(engine.scripts, (std::vector<std::string>{reply(7, 1, true, "Korvane")}));
}

// ipc.js sends the header and, on the next line, the arguments; a call reads
// the same as with the arguments' text inside the header.
TEST_F(EngineTest, ArgumentsAfterTheHeaderAreReadAsAPayloadText) {
  struct Case {
    std::string cmd;
    std::optional<std::string> args;  // nullopt: a byte payload
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"plugin:app|name", "{}", "[{},true,\"Korvane\"]"},
      {"plugin:event|listen", R"({"event":5,"handler":9})",
       "[{},false,\"invalid args `event` for command `plugin:event|listen`: invalid type: integer, expected a "
       "string at line 1 column 11\"]"},
      {"plugin:event|emit", std::nullopt,
       "[{},false,\"invalid args `event` for command `plugin:event|emit`: command plugin:event|emit expected a value "
       "for key event but the IPC call used a bytes payload\"]"},
  };
  std::uint64_t seq = 0;
  for (const auto& c : cases) {
    const std::string header = Json{{"token", engine.token()}, {"cmd", c.cmd}}.dump();
    engine.scripts.clear();
    engine.post_message(c.args ? header + "\n" + *c.args : header, "korvane://localhost/", 1);
    engine.post_message(Json{{"token", engine.token()}, {"cmd", c.cmd}, {"payload", c.args ? Json(*c.args) : Json()}}.dump(),
                        "korvane://localhost/", 2);
    engine.drain_queue();
    const std::string first = fmt::format(fmt::runtime(c.reply), ++seq);
    const std::string second = fmt::format(fmt::runtime(c.reply), ++seq);
    EXPECT_EQ(engine.scripts, (std::vector<std::string>{"reply 1 " + first, "reply 2 " + second})) << c.cmd;
  }
}

TEST_F(EngineTest, MessagesFromOtherPagesOrWithoutTheTokenAreIgnored) {
  engine.call(1, "plugin:app|name", "{}", "about:blank");
  engine.call(2, "plugin:app|name", "{}", "https://example.com/");
  engine.call(3, "plugin:app|name", "{}", "");
  // Neither the program's own commands nor granted framework commands answer
  // another page: this is the one check of where a call comes from.
  engine.call(6, "say", "{}", "https://example.com/");
  engine.call(7, "plugin:event|listen", R"({"event":"said","handler":9})", "https://example.com/");
  engine.post_message(Json{{"token", "x"}, {"cmd", "plugin:app|name"}, {"payload", "{}"}}.dump(),
                      "korvane://localhost/", 4);
  engine.post_message("not json", "korvane://localhost/", 5);
  engine.drain_queue();
  EXPECT_TRUE(engine.scripts.empty());
  EXPECT_EQ(engine.drains_scheduled, 0);
}

// A message longer than the bound is refused with a clear error before any
// of it is parsed (a text that is no JSON past its token is refused, not
// ignored as malformed); one within the bound is answered as usual. The
// bound's messages without this run's token or from another page get no
// answer at all.
TEST_F(EngineTest, AMessageOverTheBoundIsRefusedUnread) {
  const std::size_t bound = kMaxIpcMessageBytes;
  const std::string envelope_head = R"({"token":")" + engine.token() + R"(","cmd":"plugin:app|version","payload":")";
  const auto padded_to = [&](std::size_t size) {
    std::string text = envelope_head + R"({\"pad\":\")";
    text.append(size - text.size() - std::string_view(R"(\"}"})").size(), 'a');
    return text + R"(\"}"})";
  };
  ASSERT_EQ(padded_to(bound).size(), bound);
  struct Case {
    std::string name;
    std::string text;
    std::string page = "korvane://localhost/";
  };
  const std::vector<Case> cases = {
      {"at the bound", padded_to(bound)},
      {"one byte over", padded_to(bound + 1)},
      {"20 MiB", padded_to(20 * bound / 4)},
      {"no JSON past the token", envelope_head + std::string(bound, '[')},
      {"without the token", R"({"token":"x","cmd":"plugin:app|version","payload":")" + std::string(bound, 'a')},
      {"from another page", padded_to(bound + 1), "https://example.com/"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) engine.post_message(cases[i].text, cases[i].page, i);
  // A backend that sees the length before it makes the text hands on only
  // its start.
  engine.refuse_oversized_message(envelope_head, "korvane://localhost/", [this](const std::string& text) {
    engine.scripts.push_back("reply head " + text);
  });
  engine.refuse_oversized_message(R"({"token":"x")", "korvane://localhost/", [this](const std::string& text) {
    engine.scripts.push_back("reply stray head " + text);
  });
  engine.drain_queue();
  const Json refused(std::string{kIpcMessageTooLarge});
  EXPECT_EQ(engine.scripts, (std::vector<std::string>{
                                reply(0, 1, true, "0.7.12"),
                                reply(1, 2, false, refused),
                                reply(2, 3, false, refused),
                                reply(3, 4, false, refused),
                                "reply head " + reply_text(5, false, refused),
                            }));
  EXPECT_EQ(std::string(kIpcMessageTooLarge),
            "IPC call refused: its message is larger than 4 MiB, more than any call of this program carries");
}

TEST_F(EngineTest, APageCallsTheFrameworksWindowCommandsOnWindowMain) {
  engine.call(1, "plugin:window|start_dragging");
  engine.call(2, "plugin:window|internal_toggle_maximize");
  engine.drain_queue();
  EXPECT_EQ(engine.ops, (std::vector<std::string>{"drag main", "maximize main"}));
  EXPECT_EQ(engine.scripts, (std::vector<std::string>{reply(1, 1, true, nullptr), reply(2, 2, true, nullptr)}));
}

TEST_F(EngineTest, ReadinessCreatesTheWindowThenRunsTheSetupHook) {
  Builder b = builder();
  b.hooks.setup = [](AppHandle& app) -> common::Result<void> {
    app.show_window("main");
    return common::ok();
  };
  RecordingEngine ok{std::move(b), test_context()};
  ok.ready();
  EXPECT_EQ(ok.ops, (std::vector<std::string>{"create main", "show main"}));
}

TEST_F(EngineTest, ReadinessFailuresAreFatal) {
  struct Case {
    std::string window_error;
    std::string setup_error;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"cannot create the web view", "", "Failed to setup app: cannot create the web view"},
      {"", "decoding the tray icon: not a PNG image",
       "Failed to setup app: error encountered during setup hook: decoding the tray icon: not a PNG image"},
  };
  for (const auto& c : cases) {
    Builder b = builder();
    bool setup_ran = false;
    b.hooks.setup = [&](AppHandle&) -> common::Result<void> {
      setup_ran = true;
      if (c.setup_error.empty()) return common::ok();
      return common::Error(c.setup_error);
    };
    RecordingEngine e{std::move(b), test_context()};
    e.fail_window = c.window_error;
    try {
      e.ready();
      ADD_FAILURE() << "no fatal stop for " << c.message;
    } catch (const Died& died) {
      EXPECT_EQ(died.message, c.message);
    }
    EXPECT_EQ(setup_ran, c.window_error.empty()) << c.message;
  }
}

TEST_F(EngineTest, ExitRunsTheExitHookOnceThenEndsWithTheCode) {
  Builder b = builder();
  int exits = 0;
  b.hooks.exit = [&](AppHandle&) { ++exits; };
  RecordingEngine e{std::move(b), test_context()};
  try {
    e.exit(3);
    ADD_FAILURE() << "the process did not end";
  } catch (const Ended& ended) {
    EXPECT_EQ(ended.code, 3);
  }
  e.exit(0);  // already exiting: nothing more
  EXPECT_EQ(exits, 1);
}

TEST_F(EngineTest, CloseRequestsGoToTheHook) {
  EXPECT_FALSE(engine.close_requested("main"));  // no hook: the close goes ahead
  Builder b = builder();
  b.hooks.close_requested = [](AppHandle& app, std::string_view label) {
    app.hide_window(label);
    return true;
  };
  RecordingEngine e{std::move(b), test_context()};
  EXPECT_TRUE(e.close_requested("main"));
  EXPECT_EQ(e.ops, (std::vector<std::string>{"hide main"}));
}

TEST_F(EngineTest, OutsideLinksGoToTheOpenUrlHookAndNeverLoad) {
  Builder b = builder();
  std::vector<std::string> opened;
  b.hooks.open_url = [&](std::string_view url) -> common::Result<void> {
    opened.emplace_back(url);
    if (url.ends_with("/broken")) return common::Error("failed to open url: No such file or directory");
    return common::ok();
  };
  RecordingEngine e{std::move(b), test_context()};
  EXPECT_TRUE(e.navigation_requested("korvane://localhost/onboarding", false, false));
  EXPECT_FALSE(e.navigation_requested("https://example.com/page?q=1", false, true));
  EXPECT_FALSE(e.navigation_requested("http://example.com/new", true, false));
  EXPECT_FALSE(e.navigation_requested("https://example.com/broken", false, true));  // logged, still refused
  // A script navigation and non-http addresses are refused without the opener.
  EXPECT_FALSE(e.navigation_requested("https://example.com/script", false, false));
  EXPECT_FALSE(e.navigation_requested("file:///etc/passwd", false, true));
  EXPECT_FALSE(e.navigation_requested("korvane://localhost/x", true, false));
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/page?q=1", "http://example.com/new",
                                              "https://example.com/broken"}));
  // Without the hook an outside link is only refused.
  EXPECT_FALSE(engine.navigation_requested("https://example.com/", false, true));
}

}  // namespace
}  // namespace korvane_desktop::framework
