// A child's output read as lines.
#include "process/output_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace process = common::process;

TEST(OutputText, LinesAreDecodedSplitTrimmedAndNonEmpty) {
  // Every rule shows in this one input: CR-LF and LF both end a line, blank and white-space-only
  // lines vanish, the three-byte sequence around /c is trimmed like ASCII space, 0xFF comes back
  // as the replacement character's three bytes, and the final line still counts without a line
  // feed.
  EXPECT_EQ(process::output_text_lines("  /a/b \r\n\r\n\t\n\xe3\x80\x80/c\xe3\x80\x80\n/d\xff\n\n/last"),
            (std::vector<std::string>{"/a/b", "/c", "/d\xEF\xBF\xBD", "/last"}));
  EXPECT_EQ(process::output_text_lines("a\rb\n"), std::vector<std::string>{"a\rb"});  // only a CR before LF goes
  EXPECT_TRUE(process::output_text_lines(" \n\r\n").empty());
}

TEST(OutputText, FirstLineIsTheFirstNonEmptyTrimmedLine) {
  const struct {
    std::string_view bytes;
    std::optional<std::string> expected;
  } cases[] = {
      {"", std::nullopt},
      {" \n\r\n\t\n", std::nullopt},
      {"/usr/local\n/opt\n", "/usr/local"},
      {"\n\n  /usr/local \r\n/opt", "/usr/local"},
      {"\xe3\x80\x80/Applications/Codex.app\xe3\x80\x80", "/Applications/Codex.app"},
      {"\r\n/d\xff", "/d\xEF\xBF\xBD"},
      {"no line feed at the end", "no line feed at the end"},
  };
  // Input with no line left after trimming, empty input included, gives nullopt, not an empty
  // string.
  for (const auto& c : cases) EXPECT_EQ(process::first_output_line(c.bytes), c.expected) << c.bytes;
}

}  // namespace
