// The page bridge's platform-neutral half and the ordered UI queue, without a
// window.
#include "framework/bridge.hpp"
#include "framework/ui_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace korvane_desktop::framework {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

TEST(Bridge, EnvelopeIsReadOnlyWithTheTokenAndACommand) {
  struct Case {
    std::string text;
    std::optional<Envelope> expected;
  };
  const std::string t = std::string(kToken);
  const std::vector<Case> cases = {
      {R"({"token":")" + t + R"(","cmd":"get_app_info","payload":"{}"})", Envelope{"get_app_info", "{}"}},
      // ipc.js posts null for a byte payload; anything but a text counts so.
      {R"({"token":")" + t + R"(","cmd":"x","payload":null})", Envelope{"x", std::nullopt}},
      {R"({"token":")" + t + R"(","cmd":"x","payload":{"url":1}})", Envelope{"x", std::nullopt}},
      {R"({"token":")" + t + R"(","cmd":"x"})", Envelope{"x", std::nullopt}},
      {R"({"token":")" + t + R"(","cmd":"","payload":"[]"})", Envelope{"", "[]"}},
      // Arguments pass through as sent, repeated keys and all.
      {R"({"token":")" + t + R"(","cmd":"x","payload":"{\"a\":1,\"a\":2}"})", Envelope{"x", R"({"a":1,"a":2})"}},
      // Other keys change nothing.
      {R"({"token":")" + t + R"(","id":"1","cmd":"x","payload":"{}","extra":[1]})", Envelope{"x", "{}"}},
      // Ignored: no token, another token, a token that is not a text.
      {R"({"cmd":"x","payload":"{}"})", std::nullopt},
      {R"({"token":"0123456789abcdef0123456789abcdee","cmd":"x","payload":"{}"})", std::nullopt},
      {R"({"token":")" + t.substr(1) + R"(","cmd":"x"})", std::nullopt},
      {R"({"token":["x"],"cmd":"x"})", std::nullopt},
      {R"({"token":null,"cmd":"x"})", std::nullopt},
      // Ignored: a command that is missing or not a text.
      {R"({"token":")" + t + R"("})", std::nullopt},
      {R"({"token":")" + t + R"(","cmd":5})", std::nullopt},
      // Ignored: not an object, not JSON, trailing text, invalid UTF-8, too deep.
      {R"([")" + t + R"(","x"])", std::nullopt},
      {"", std::nullopt},
      {"{", std::nullopt},
      {R"({"token":")" + t + R"(","cmd":"x"} x)", std::nullopt},
      {"{\"token\":\"" + t + "\",\"cmd\":\"\xff\"}", std::nullopt},
      {R"({"token":")" + t + R"(","cmd":"x","deep":)" + std::string(200, '[') + std::string(200, ']') + "}",
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_envelope(c.text, kToken), c.expected) << c.text;
}

// ipc.js writes the arguments once, after the header and a line break,
// rather than as a text inside it.
TEST(Bridge, ArgumentsFollowTheHeaderOnTheNextLine) {
  struct Case {
    std::string text;
    std::optional<Envelope> expected;
  };
  const std::string head = R"({"token":")" + std::string(kToken) + R"(","cmd":"x"})";
  const std::vector<Case> cases = {
      {head + "\n" + R"({"url":"https://example.com/","n":[1,{"a":"\"\n"}]})",
       Envelope{"x", R"({"url":"https://example.com/","n":[1,{"a":"\"\n"}]})"}},
      // Passed on as sent: the command's reader judges them, as it judges a
      // "payload" text.
      {head + "\n" + R"({"a":1,"a":2})", Envelope{"x", R"({"a":1,"a":2})"}},
      {head + "\n", Envelope{"x", ""}},
      {head + "\n{\n}\n", Envelope{"x", "{\n}\n"}},
      {head + "\nnot json", Envelope{"x", "not json"}},
      // Ignored: the arguments in two places, even when one says "none".
      {R"({"token":")" + std::string(kToken) + R"(","cmd":"x","payload":"{}"})" + "\n{}", std::nullopt},
      {R"({"token":")" + std::string(kToken) + R"(","cmd":"x","payload":null})" + "\n{}", std::nullopt},
      // Ignored: a header that does not read, or is cut by the line break.
      {R"({"token":"0123456789abcdef0123456789abcdee","cmd":"x"})" "\n{}", std::nullopt},
      {R"({"cmd":"x"})" "\n{}", std::nullopt},
      {R"({"token":")" + std::string(kToken) + "\",\n\"cmd\":\"x\"}", std::nullopt},
      {"\n" + head, std::nullopt},
      {R"([")" + std::string(kToken) + R"(","x"])" "\n{}", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_envelope(c.text, kToken), c.expected) << c.text;
}

TEST(Bridge, TokenIsThirtyTwoHexDigitsNewForEachRun) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string token = make_token();
    ASSERT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(Bridge, PageScriptCarriesTheToken) {
  EXPECT_EQ(page_script(R"(const token = "@KORVANE_IPC_TOKEN@"; go(token);)", kToken),
            R"(const token = "0123456789abcdef0123456789abcdef"; go(token);)");
  EXPECT_EQ(page_script("no placeholder", kToken), "no placeholder");
  EXPECT_EQ(page_script(R"(const max = Number("@KORVANE_IPC_MAX_MESSAGE_BYTES@"), refusal = "@KORVANE_IPC_MESSAGE_TOO_LARGE@";)",
                        kToken),
            R"(const max = Number("4194304"), refusal = "IPC call refused: its message is larger than 4 MiB, more than )"
            R"(any call of this program carries";)");
}

TEST(Bridge, RepliesAndEventScripts) {
  EXPECT_EQ(reply_text(3, true, Json{{"version", "0.7.12"}, {"os", "linux"}}),
            R"([3,true,{"version":"0.7.12","os":"linux"}])");
  EXPECT_EQ(reply_text(42, false, Json("Command nope not found")), R"([42,false,"Command nope not found"])");
  EXPECT_EQ(reply_text(1, true, Json(nullptr)), "[1,true,null]");
  EXPECT_EQ(event_script(7, "startkit-progress", Json{{"id", "node"}, {"message", "已找到 \"x\""}}),
            "window.__KORVANE_IPC__&&window.__KORVANE_IPC__.__emit(7,\"startkit-progress\","
            "{\"id\":\"node\",\"message\":\"已找到 \\\"x\\\"\"});");
  // Quotes and backslashes in names are escaped; invalid UTF-8 is replaced
  // instead of ending the program.
  EXPECT_EQ(event_script(2, "a\"b\\", Json("x\xff")),
            "window.__KORVANE_IPC__&&window.__KORVANE_IPC__.__emit(2,\"a\\\"b\\\\\",\"x\xEF\xBF\xBD\");");
  EXPECT_EQ(reply_text(1, false, Json("bad \xc3")), "[1,false,\"bad \xEF\xBF\xBD\"]");
}

TEST(Bridge, StartAddressAndOwnPages) {
  EXPECT_EQ(start_url("/"), "korvane://localhost/");
  EXPECT_EQ(start_url("onboarding"), "korvane://localhost/onboarding");
  EXPECT_EQ(start_url("/onboarding"), "korvane://localhost/onboarding");
  struct Case {
    std::string_view uri;
    bool own;
  };
  for (const auto& c : std::vector<Case>{{"korvane://localhost/", true},
                                         {"korvane://localhost/onboarding", true},
                                         {"korvane:x", false},
                                         {"korvanex://localhost/", false},
                                         {"KORVANE://localhost/", false},
                                         {"about:blank", false},
                                         {"https://example.com/", false},
                                         {"", false}})
    EXPECT_EQ(is_own_page(c.uri), c.own) << c.uri;
}

TEST(Bridge, NavigationDecisions) {
  struct Case {
    std::string_view uri;
    bool new_window;
    bool user_gesture;
    Navigation expected;
  };
  const std::vector<Case> cases = {
      {"korvane://localhost/onboarding", false, false, Navigation::Load},
      {"korvane://localhost/", false, true, Navigation::Load},
      {"about:blank", false, false, Navigation::Load},
      // A script navigation away is refused and not opened.
      {"https://example.com/", false, false, Navigation::Refuse},
      {"http://example.com/", false, false, Navigation::Refuse},
      // A link the user followed, or window.open of an outside address.
      {"https://example.com/page?q=1", false, true, Navigation::OpenOutside},
      {"http://example.com/", true, false, Navigation::OpenOutside},
      // No second window, not even for our own pages.
      {"korvane://localhost/x", true, false, Navigation::Refuse},
      {"about:blank", true, true, Navigation::Refuse},
      // Other schemes never go to the opener.
      {"file:///etc/passwd", false, true, Navigation::Refuse},
      {"mailto:a@example.com", true, true, Navigation::Refuse},
      {"HTTPS://example.com/", false, true, Navigation::Refuse},
      {"", false, true, Navigation::Refuse},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decide_navigation(c.uri, c.new_window, c.user_gesture), c.expected)
        << c.uri << " " << c.new_window << " " << c.user_gesture;
}

TEST(Bridge, APressThatAsksABrowserForAnotherWindowIsANewWindowRequest) {
  struct Case {
    unsigned mouse_button;
    bool modifier_held;
    bool new_window;
  };
  const std::vector<Case> cases = {
      {0, false, false},  // a script, or Enter on a link
      {1, false, false},  // a plain click
      {2, false, true},   // a middle click
      {3, false, true},   // a right click
      {8, false, true},   // a side button
      {1, true, true},    // Ctrl, Shift, Alt or Super and a click
      {0, true, true},    // Shift and Enter
  };
  for (const auto& c : cases)
    EXPECT_EQ(asks_for_new_window(c.mouse_button, c.modifier_held), c.new_window)
        << c.mouse_button << " " << c.modifier_held;
}

TEST(UiQueue, RunsWorkInOrderAndAsksForADrainOnlyWhenItWasEmpty) {
  UiQueue queue;
  std::vector<int> ran;
  EXPECT_TRUE(queue.push([&] { ran.push_back(1); }));
  EXPECT_FALSE(queue.push([&] {
    ran.push_back(2);
    // Work queued while draining runs in the same drain, after what was
    // already there.
    queue.push([&] { ran.push_back(4); });
  }));
  EXPECT_FALSE(queue.push([&] { ran.push_back(3); }));
  queue.drain();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_TRUE(queue.push([&] { ran.push_back(5); }));
  queue.drain();
  EXPECT_EQ(ran.back(), 5);
}

TEST(UiQueue, KeepsEachThreadsOrder) {
  UiQueue queue;
  std::atomic<int> drains_asked{0};
  std::vector<std::pair<int, int>> ran;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i)
        if (queue.push([&ran, t, i] { ran.emplace_back(t, i); })) ++drains_asked;
    });
  for (auto& th : threads) th.join();
  queue.drain();
  ASSERT_EQ(ran.size(), 2000u);
  EXPECT_EQ(drains_asked.load(), 1);
  std::vector<int> next(4, 0);
  for (auto [t, i] : ran) EXPECT_EQ(i, next[t]++) << "thread " << t;
}

// The UI thread's handling of a page's message, while other threads queue
// work: only the UI thread inside a handling leaves its drain to the
// handler's return; every other thread asks for a drain of its own, and none
// of them reads the UI thread's flag (under ThreadSanitizer, a read from
// another thread while the UI thread enters and leaves handlings is a
// reported race).
TEST(MessageHandling, OnlyTheUiThreadInsideAHandlingLeavesTheDrainToItsReturn) {
  MessageHandling handling;
  EXPECT_FALSE(handling.drained_on_return());
  std::atomic<bool> stop{false};
  std::atomic<int> left_to_the_handler{0};
  std::vector<std::thread> others;
  for (int t = 0; t < 3; ++t)
    others.emplace_back([&] {
      while (!stop.load())
        if (handling.drained_on_return()) ++left_to_the_handler;
    });
  for (int i = 0; i < 20000; ++i) {
    MessageHandling::Scope outer(handling);
    EXPECT_FALSE(outer.nested());
    EXPECT_TRUE(handling.drained_on_return());
    {
      MessageHandling::Scope inner(handling);
      EXPECT_TRUE(inner.nested());
    }
    EXPECT_TRUE(handling.drained_on_return());
  }
  stop = true;
  for (auto& th : others) th.join();
  EXPECT_FALSE(handling.drained_on_return());
  EXPECT_EQ(left_to_the_handler.load(), 0);
}

}  // namespace
}  // namespace korvane_desktop::framework
