/*
 * Tests the shell hooks against FakeApp, which records each window, tray, exit and emit operation
 * as a string in app.ops and holds UI-queue work until drain runs it. The checks cover the order
 * of setup steps, when a close request hides the window and when it exits, second launches handled
 * on the UI queue, the single exit clean-up, and events passed through AppEventSink in order.
 */
#include "shell/hooks.hpp"
#include "shell/app_event_sink.hpp"

#include "tray/tray.hpp"

#include "testing/desktop/fake_app.hpp"

#include <gtest/gtest.h>

namespace korvane_desktop::hooks {
namespace {

using korvane_testing::FakeApp;

TEST(SetupHook, CreatesTheTrayThenShowsAndFocusesTheWindow) {
  FakeApp app;
  // The tray comes first, so the window is shown only after the icon exists.
  ASSERT_TRUE(setup(app));
  EXPECT_EQ(app.ops, (std::vector<std::string>{"tray main", "show main", "focus main"}));
}

TEST(SetupHook, TrayFailureIsReturnedAndNothingIsShown) {
  FakeApp app;
  app.fail_tray = "no icon";
  auto r = setup(app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no icon");
  // A tray failure stops setup before any window operation is made.
  EXPECT_TRUE(app.ops.empty());
}

TEST(SetupHook, NoWindowStillSucceeds) {
  FakeApp app;
  app.window_exists = false;
  EXPECT_TRUE(setup(app));
  // A missing window is not an error; only the tray step runs.
  EXPECT_EQ(app.ops, (std::vector<std::string>{"tray main"}));
}

// Closing hides the window only while a tray shows the icon, whose menu can
// bring it back or quit; otherwise the close quits as the tray's Quit does.
// The window itself is never destroyed.
TEST(CloseRequest, HidesOnlyWhileATrayShowsTheIcon) {
  struct Case {
    const char* name;
    bool tray_created;
    bool tray_host;
    std::vector<std::string> ops;
  };
  const Case cases[] = {
      {"a tray shows the icon", true, true, {"tray main", "hide main"}},
      {"nothing shows the icon", true, false, {"tray main", "exit 0"}},
      {"no tray icon at all", false, true, {"exit 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApp app;
    app.tray_host = c.tray_host;
    if (c.tray_created) {
      ASSERT_TRUE(tray::setup(app));
    }
    EXPECT_TRUE(on_close_requested(app, "main"));
    EXPECT_EQ(app.ops, c.ops);
  }
}

TEST(CloseRequest, FollowsATrayThatComesAndGoes) {
  FakeApp app;
  ASSERT_TRUE(tray::setup(app));
  std::vector<std::string> expected{"tray main"};
  // The tray host is rechecked on every close, so the outcome follows each change.
  for (bool shown : {false, true, false, true}) {
    app.tray_host = shown;
    EXPECT_TRUE(on_close_requested(app, "main"));
    expected.push_back(shown ? "hide main" : "exit 0");
  }
  EXPECT_EQ(app.ops, expected);
}

TEST(SecondLaunch, BringsTheWindowForwardOnTheUiQueueIgnoringArguments) {
  FakeApp app;
  on_second_launch(app, framework::single_instance::Message{"/somewhere", {"/usr/bin/korvane-desktop", "--flag", "file.txt"}});
  EXPECT_TRUE(app.ops.empty());  // nothing happens off the UI thread
  app.drain();
  EXPECT_EQ(app.ops, (std::vector<std::string>{"unminimize main", "show main", "focus main"}));
  app.ops.clear();
  app.window_exists = false;
  // An empty message with no window queues nothing visible.
  on_second_launch(app, {});
  app.drain();
  EXPECT_TRUE(app.ops.empty());
}

// The window goes before the clean-up, which may wait for an npm install to
// put things back.
TEST(ExitHook, HidesTheWindowThenRunsTheCleanUpOnce) {
  FakeApp app;
  int runs = 0;
  std::vector<std::string> ops_at_cleanup;
  set_exit_cleanup([&] {
    ++runs;
    ops_at_cleanup = app.ops;
  });
  on_exit(app);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ops_at_cleanup, std::vector<std::string>{"hide main"});
  // Clearing the clean-up with an empty function means a later exit runs nothing, and the first
  // exit ran it exactly once.
  set_exit_cleanup({});
  on_exit(app);
  EXPECT_EQ(runs, 1);
}

TEST(EventSink, EventsGoThroughTheUiQueueInOrder) {
  FakeApp app;
  AppEventSink sink(app);
  sink.emit("startkit-progress", {{"id", "a"}});
  sink.emit("startkit-complete", {{"status", "complete"}});
  app.drain();
  // Each event is emitted as its name followed by compact JSON, in the order it was sent.
  EXPECT_EQ(app.ops, (std::vector<std::string>{R"(emit startkit-progress {"id":"a"})",
                                               R"(emit startkit-complete {"status":"complete"})"}));
}

}  // namespace
}  // namespace korvane_desktop::hooks
