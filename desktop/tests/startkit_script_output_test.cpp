/*
 * Tests the two steps that turn a script's standard output into a ScriptOutput. answer_line
 * chooses the last line whose first non-blank character is an opening brace. parse_script_output
 * then reads that line as a single strict JSON object with typed fields.
 */
#include "startkit/script_output.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using korvane_desktop::startkit::answer_line;
using korvane_desktop::startkit::parse_script_output;
using korvane_desktop::startkit::ScriptOutput;

// CRLF endings are removed but leading blanks are kept. A CR with no LF after it stays in the
// line. The last brace line is chosen even when it is malformed; a brace later in a line does not
// count.
TEST(AnswerLine, TakesTheLastLineThatBeginsWithABrace) {
  struct Case {
    const char* name;
    std::string out;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {"progress, answer, closing line", "checking\n{\"status\":\"ok\"}\ndone\n", "{\"status\":\"ok\"}"},
      {"last of two answers", "{\"status\":\"ok\"}\n{\"status\":\"missing\"}\n", "{\"status\":\"missing\"}"},
      {"leading blanks and CRLF", "a\r\n  \t{\"status\":\"ok\"}\r\nb\r\n", "  \t{\"status\":\"ok\"}"},
      {"final line without line feed", "x\n{\"status\":\"ok\"}", "{\"status\":\"ok\"}"},
      {"final line with CR only", "{\"status\":\"ok\"}\r", "{\"status\":\"ok\"}\r"},
      {"brace not first", "note: {\"status\":\"ok\"}\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"only line feeds", "\n\n", std::nullopt},
      {"blank lines after", "{\"a\":1}\n\n\n", "{\"a\":1}"},
      {"broken last answer still chosen", "{\"status\":\"ok\"}\n{broken\n", "{broken"},
  };
  for (const auto& c : cases) {
    const auto got = answer_line(c.out);
    if (c.line) {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(std::string(*got), *c.line) << c.name;
    } else {
      EXPECT_FALSE(got.has_value()) << c.name << ": " << std::string(got.value_or(""));
    }
  }
}

// Whitespace around the object and undeclared keys such as "extra" are accepted, and a null
// version reads as absent.
TEST(ScriptOutputReader, ReadsTheAnswerStrictly) {
  const auto full = parse_script_output(
      R"(  {"status":"outdated","version":"20.1.0","latest_version":"22.1.0","path":"/usr/bin/node",)"
      R"("message":"old","actions":["install","manual"],"manual_command":"brew install node",)"
      R"("manual_url":"https://example.org","extra":{"x":[1,2]}}  )");
  ASSERT_TRUE(full) << full.error().full();
  EXPECT_EQ(*full, (ScriptOutput{"outdated", "20.1.0", "22.1.0", "/usr/bin/node", "old", {"install", "manual"},
                                 "brew install node", "https://example.org"}));

  const auto minimal = parse_script_output(R"({"status":"ok","version":null})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(*minimal, ScriptOutput{"ok"});

  // Each rejected input breaks one rule. Keys may not repeat. status must be a present string.
  // actions must be an array of strings, and null is not allowed. version must be a string.
  // Nothing may follow the single object.
  const char* rejected[] = {
      R"({"status":"ok","status":"ok"})",     // duplicate key
      R"({"status":"ok","path":"/a","path":"/b"})",
      R"({"version":"1"})",                   // no status
      R"({"status":null})",
      R"({"status":1})",
      R"({"status":"ok","actions":null})",    // null list
      R"({"status":"ok","actions":"install"})",
      R"({"status":"ok","actions":[1]})",
      R"({"status":"ok","version":22})",
      R"({"status":"ok"} trailing)",
      R"({"status":"ok"})" "\n" R"({"status":"ok"})",
      R"({"status":"ok")",
  };
  for (const char* line : rejected) {
    EXPECT_FALSE(parse_script_output(line)) << line;
  }
}

}  // namespace
