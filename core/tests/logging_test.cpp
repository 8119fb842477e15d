/*
 * Tests the logging module: parsing filter directives into per-module levels, the environment
 * filter and its fallback, and which events the default filter lets through. It also checks path
 * quoting and the text init() writes to standard output. init_and_capture_stdout points file
 * descriptor 1 at a temporary file around init() and two log calls, then restores it, so the
 * formatted output can be read back.
 */
#include "logging/logging.hpp"
#include "testing/fixtures.hpp"
#include "testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

using namespace common::logging;
using korvane_testing::ScopedEnv;

// The rows fix the grammar. A bare level sets the default, and module=level covers the module and
// its ::-children but not commonx. Spaces, level case and a trailing comma are tolerated. The most
// specific module wins, and of two bare levels the later one. Without a bare level, other modules
// are Off. An empty text, an unknown level, a bare non-level word, an empty module or one ending
// in :: invalidates the whole filter.
TEST(Logging, FilterDirectives) {
  struct Case {
    std::string text;
    bool valid;
    std::vector<std::pair<std::string, Level>> expect;  // module -> level
  } cases[] = {
      {"info,common=debug", true,
       {{"desktop", Level::Info}, {"common", Level::Debug}, {"common::config", Level::Debug},
        {"commonx", Level::Info}}},
      {"warn, common::process = trace ,common=error", true,
       {{"common::process::env", Level::Trace}, {"common::config", Level::Error}, {"x", Level::Warn}}},
      {"common=DEBUG", true, {{"common", Level::Debug}, {"desktop", Level::Off}}},
      {"error,info", true, {{"x", Level::Info}}},
      {"", false, {}},
      {"verbose", false, {}},
      {"common", false, {}},
      {"common=loud", false, {}},
      {"=debug", false, {}},
      {"a::=debug", false, {}},
      {"info,common=debug,", true, {{"common", Level::Debug}}},
  };
  for (const auto& c : cases) {
    auto f = parse_filter(c.text);
    EXPECT_EQ(f.has_value(), c.valid) << c.text;
    if (!f) continue;
    for (const auto& [module, level] : c.expect) EXPECT_EQ(f->level_for(module), level) << c.text << " " << module;
  }
}

// An unset value and an unparseable value both give the default: Info everywhere, Debug under
// common.
TEST(Logging, AnUnreadableFilterFallsBackToTheDefault) {
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("common=noisy")}) {
    ScopedEnv v("KORVANE_LOG", value);
    auto f = filter_from_env();
    EXPECT_EQ(f.level_for("desktop::shell"), Level::Info);
    EXPECT_EQ(f.level_for("common::config"), Level::Debug);
  }
  ScopedEnv v("KORVANE_LOG", "error");
  EXPECT_EQ(filter_from_env().level_for("common"), Level::Error);
}

TEST(Logging, DefaultFilterWritesDebugOnlyForTheCoreLibrary) {
  korvane_testing::LogCapture log;
  info("desktop::shell", "[Korvane] {} {}", "started", 1);
  debug("desktop::shell", "hidden");
  debug("common::config", "shown {}", 2);
  warn("other", "careful");
  auto events = log.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].module, "desktop::shell");
  EXPECT_EQ(events[0].message, "[Korvane] started 1");
  EXPECT_EQ(events[1].message, "shown 2");
  EXPECT_EQ(events[1].level, Level::Debug);
  EXPECT_EQ(events[2].level, Level::Warn);
}

TEST(Logging, QuotesPaths) {
  EXPECT_EQ(quoted("/home/me/.korvane"), "\"/home/me/.korvane\"");
  EXPECT_EQ(quoted("a\"b\\c\nd"), "\"a\\\"b\\\\c\\nd\"");
}

// Runs init() as at start-up, with standard output sent to a file, and gives
// what was written. Whatever an earlier test installed is out of the way
// meanwhile, so each call sets logging up afresh.
std::string init_and_capture_stdout() {
  ScopedFreshOutput fresh;
  // Flushing before the redirect and again before restoring keeps buffered text on the descriptor
  // it was written for.
  std::fflush(stdout);
  char name[] = "/tmp/korvane-log-XXXXXX";
  int fd = ::mkstemp(name);
  int saved = ::dup(1);
  ::dup2(fd, 1);
  init();
  init();  // a second call changes nothing
  info("common::config", "[Korvane] hello");
  debug("desktop", "not shown");
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(fd);
  std::string text = korvane_testing::read_file(name);
  ::unlink(name);
  return text;
}

// An empty NO_COLOR still counts as unset, so colour codes appear; only a non-empty value turns
// them off.
TEST(Logging, ColourUnlessNoColorIsSet) {
  ScopedEnv filter("KORVANE_LOG", std::nullopt);
  ScopedEnv no_color("NO_COLOR", "");
  std::string text = init_and_capture_stdout();
  EXPECT_NE(text.find("\x1b["), std::string::npos) << text;
  EXPECT_NE(text.find("common::config: [Korvane] hello\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("not shown"), std::string::npos);
}

TEST(Logging, NoColourWhenNoColorIsNonEmpty) {
  ScopedEnv no_color("NO_COLOR", "1");
  std::string text = init_and_capture_stdout();
  EXPECT_EQ(text.find("\x1b["), std::string::npos) << text;
  // time, level, module path, message
  EXPECT_NE(text.find("Z  info common::config: [Korvane] hello\n"), std::string::npos) << text;
}

}  // namespace
