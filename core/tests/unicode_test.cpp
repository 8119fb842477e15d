#include "support/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace common::unicode;

TEST(Unicode, TrimUsesTheWhiteSpaceProperty) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"  codex  ", "codex"},
      {"\t\n\v\f\rcodex\r\n", "codex"},
      {"\u3000claude\u3000", "claude"},                   // ideographic space
      {"\u00A0\u1680\u2000\u200A codex \u2028\u2029", "codex"},
      {"\u202F\u205F\u0085x\u0085", "x"},
      {"\u200Bcodex\u200B", "\u200Bcodex\u200B"},         // zero width space is not white space
      {"\uFEFFcodex", "\uFEFFcodex"},                     // nor is the byte order mark
      {"a b", "a b"},                                     // inner space stays
      {"   ", ""},
      {"", ""},
      {"\xFF codex \xFE", "\xFF codex \xFE"},             // ill-formed bytes are not white space
  };
  for (const Case& c : cases) EXPECT_EQ(trim(c.input), c.expected) << c.input;
  EXPECT_TRUE(is_blank(" \u3000\t"));
  EXPECT_FALSE(is_blank(" x "));
}

TEST(Unicode, SplitAtWhiteSpace) {
  struct Case {
    std::string input;
    std::vector<std::string_view> words;
  };
  const Case cases[] = {
      {"open -a Claude", {"open", "-a", "Claude"}},
      {"  claude\u3000code\t", {"claude", "code"}},
      {"Start-Process\u00A0Codex", {"Start-Process", "Codex"}},
      {"", {}},
      {" \u2003 ", {}},
      {"one", {"one"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_white_space(c.input), c.words) << c.input;
}

TEST(Unicode, FullLowerCase) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"CLAUDE-APP", "claude-app"},
      {"Open\u212A", "openk"},                 // KELVIN SIGN lowers to ASCII k
      {"NGRO\u212A", "ngrok"},
      {"\u0130stanbul", "i\u0307stanbul"},       // capital I with dot: two code points
      {"\u00C4\u00D6\u00DC\u00C9\u00DE", "\u00E4\u00F6\u00FC\u00E9\u00FE"},
      {"\u0100\u0102\u0178\u01C5", "\u0101\u0103\u00FF\u01C6"},  // Latin Extended, title case DŽ
      {"\u0391\u0392\u0393", "\u03B1\u03B2\u03B3"},               // Greek
      {"\u039F\u0394\u03A5\u03A3\u03A3\u0395\u03A5\u03A3", "\u03BF\u03B4\u03C5\u03C3\u03C3\u03B5\u03C5\u03C2"},
      {"\u03A3", "\u03C3"},                     // a lone sigma is not final
      {"\u0410\u0411\u0412 \u0401", "\u0430\u0431\u0432 \u0451"}, // Cyrillic
      {"\uFF21\uFF22", "\uFF41\uFF42"},         // full-width letters
      {"\U00010400", "\U00010428"},             // Deseret, outside the BMP
      {"already lower 123", "already lower 123"},
      {"A\xFF", "a\uFFFD"},                     // ill-formed bytes become U+FFFD
  };
  for (const Case& c : cases) EXPECT_EQ(to_lower(c.input), c.expected) << c.input;
}

TEST(Unicode, AsciiLowerLeavesOtherLettersAlone) {
  EXPECT_EQ(ascii_lower("NGRO\u212A"), "ngro\u212A");
  EXPECT_EQ(ascii_lower("\u00C4BC"), "\u00C4bc");
  EXPECT_TRUE(ascii_iequals("Managed", "mANAGED"));
  EXPECT_FALSE(ascii_iequals("managed", "managed "));
}

TEST(Unicode, ValidationAndLossyDecoding) {
  struct Case {
    std::string input;
    bool valid;
    std::string lossy;
  };
  const Case cases[] = {
      {"plain", true, "plain"},
      {"\u00E9\u4E2D\U0001F600", true, "\u00E9\u4E2D\U0001F600"},
      {"a\x80z", false, "a\uFFFDz"},                      // lone continuation byte
      {"\xC3", false, "\uFFFD"},                          // truncated at the end
      {"\xC0\xAF", false, "\uFFFD\uFFFD"},                // overlong: each byte replaced
      {"\xE0\x80\x80", false, "\uFFFD\uFFFD\uFFFD"},      // overlong three-byte form
      {"\xED\xA0\x80", false, "\uFFFD\uFFFD\uFFFD"},      // encoded surrogate
      {"\xF4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xE4\xB8x", false, "\uFFFDx"},                    // maximal subpart: one replacement
      {"\xF0\x9F\x98", false, "\uFFFD"},
      {"\xFF\xFE", false, "\uFFFD\uFFFD"},
      {std::string("a\0b", 3), true, std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.input), c.valid) << c.lossy;
    EXPECT_EQ(decode_lossy(c.input), c.lossy);
    EXPECT_TRUE(is_valid_utf8(decode_lossy(c.input)));
  }
  EXPECT_EQ(first_invalid_utf8("ab\xC3"), 2u);
  EXPECT_EQ(first_invalid_utf8("abc"), std::nullopt);
}

TEST(Unicode, TruncateNeverSplitsACharacter) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abcdef", 3, "abc"},
      {"a\xC3\xA9", 2, "a"},                        // é would be split
      {"a\xC3\xA9", 3, "a\xC3\xA9"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", 4, "\xE6\x97\xA5"},    // 日本
      {"\xE6\x97\xA5\xE6\x9C\xAC", 5, "\xE6\x97\xA5"},
      {"\xF0\x9F\x98\x80x", 3, ""},                 // an emoji at the start
      {"\xF0\x9F\x98\x80x", 4, "\xF0\x9F\x98\x80"},
      {"ab\x80\x80\x80\x80", 4, "ab\x80\x80"},        // not UTF-8: cut where it falls
      {"", 0, ""},
      {"x", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::unicode::truncate_utf8(c.text, c.max), c.expected) << c.text << " at " << c.max;
  }
}

TEST(Unicode, LongInputsStayLinear) {
  // Many capital sigmas in a row: each one looks ahead only to the next.
  std::string sigmas;
  for (int i = 0; i < 200000; ++i) sigmas += "\u03A3";
  std::string lowered = to_lower("A" + sigmas);
  EXPECT_EQ(lowered.size(), 1 + sigmas.size());
  EXPECT_EQ(lowered.substr(lowered.size() - 2), "\u03C2");
}

}  // namespace
