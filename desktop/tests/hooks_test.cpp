#include "shell/hooks.hpp"

#include "testing/desktop/fake_app.hpp"

#include <gtest/gtest.h>

namespace korvane_desktop::hooks {
namespace {

using korvane_testing::FakeApp;

TEST(SetupHook, CreatesTheTrayThenShowsAndFocusesTheWindow) {
  FakeApp app;
  ASSERT_TRUE(setup(app));
  EXPECT_EQ(app.ops, (std::vector<std::string>{"tray main", "show main", "focus main"}));
}

TEST(SetupHook, TrayFailureIsReturnedAndNothingIsShown) {
  FakeApp app;
  app.fail_tray = "no icon";
  auto r = setup(app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no icon");
  EXPECT_TRUE(app.ops.empty());
}

TEST(SetupHook, NoWindowStillSucceeds) {
  FakeApp app;
  app.window_exists = false;
  EXPECT_TRUE(setup(app));
  EXPECT_EQ(app.ops, (std::vector<std::string>{"tray main"}));
}

TEST(CloseRequest, HidesAndPreventsTheClose) {
  FakeApp app;
  EXPECT_TRUE(on_close_requested(app, "main"));
  EXPECT_EQ(app.ops, (std::vector<std::string>{"hide main"}));
}

TEST(SecondLaunch, BringsTheWindowForwardOnTheUiQueueIgnoringArguments) {
  FakeApp app;
  on_second_launch(app, framework::single_instance::Message{"/somewhere", {"/usr/bin/korvane-desktop", "--flag", "file.txt"}});
  EXPECT_TRUE(app.ops.empty());  // nothing happens off the UI thread
  app.drain();
  EXPECT_EQ(app.ops, (std::vector<std::string>{"unminimize main", "show main", "focus main"}));
  app.ops.clear();
  app.window_exists = false;
  on_second_launch(app, {});
  app.drain();
  EXPECT_TRUE(app.ops.empty());
}

TEST(ExitHook, RunsTheCleanUpOnce) {
  FakeApp app;
  int runs = 0;
  set_exit_cleanup([&] { ++runs; });
  on_exit(app);
  EXPECT_EQ(runs, 1);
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
  EXPECT_EQ(app.ops, (std::vector<std::string>{R"(emit startkit-progress {"id":"a"})",
                                               R"(emit startkit-complete {"status":"complete"})"}));
}

}  // namespace
}  // namespace korvane_desktop::hooks
