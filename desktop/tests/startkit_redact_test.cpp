#include "startkit/redact.hpp"

#include <gtest/gtest.h>

namespace {

using korvane_desktop::startkit::redact;

const std::vector<std::string> kWords = {"token", "api_key", "secret", "password"};

struct Case {
  const char* name;
  std::string in;
  std::string out;
};

TEST(Redact, MasksWordsAndTheValuesAfterThem) {
  const Case cases[] = {
      {"no words", "npm WARN deprecated glob@7", "npm WARN deprecated glob@7"},
      {"word alone keeps the rest", "wrong password for user\n", "wrong *** for user\n"},
      {"word in capitals", "Password required", "*** required"},
      {"equals value", "token=abc123 next", "***=*** next"},
      {"colon value with blanks", "password:   hunter2, done", "***:   ***, done"},
      {"json pair", R"({"api_key": "sk-live-1", "x": 1})", R"({"***": "***", "x": 1})"},
      {"json value with escaped quote", R"("secret":"a\"b" tail)", R"("***":"***" tail)"},
      {"single quoted", "token='abc def' rest", "***='***' rest"},
      {"identifier after the word", "NPM_TOKEN_VALUE=xyz;", "NPM_***_VALUE=***;"},
      {"environment style", "export GITHUB_TOKEN=ghp_1234\n", "export GITHUB_***=***\n"},
      {"value ends at line end", "secret=line1\nsecret=line2", "***=***\n***=***"},
      {"url query", "https://x/?token=abc&b=2", "https://x/?***=***&b=2"},
      {"separator without value", "password: \n", "***: \n"},
      {"empty quoted value", "token=\"\"", "***=\"\""},
      {"unterminated quote", "token=\"abc", "***=\"***"},
      {"word at the end", "enter your password", "enter your ***"},
      {"longest word wins", "api_key=1", "***=***"},
      {"two on one line", "token=a password=b", "***=*** ***=***"},
      {"invalid utf-8 kept", std::string("tok\xff token=\xfe\xfe x"), std::string("tok\xff ***=*** x")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact(c.in, kWords), c.out) << c.name;
  }
}

TEST(Redact, EmptyWordsAreSkippedAndNoWordsChangeNothing) {
  EXPECT_EQ(redact("token=1", {}), "token=1");
  EXPECT_EQ(redact("token=1", {""}), "token=1");
  EXPECT_EQ(redact("", kWords), "");
  EXPECT_EQ(redact("tokentoken", {"token"}), "******");
}

}  // namespace
