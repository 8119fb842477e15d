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

// Credentials recognised by their form, with or without listed words.
TEST(Redact, MasksUrlCredentialsAndAuthorizationValues) {
  const Case cases[] = {
      {"url user and password", "fetch https://alice:s3cr3t@registry.example/pkg failed",
       "fetch https://alice:***@registry.example/pkg failed"},
      {"url token as user", "git+https://ghp_abc123@github.com/o/r.git", "git+https://***@github.com/o/r.git"},
      {"url password with an at sign", "https://u:p@ss@host.example/x", "https://u:***@host.example/x"},
      {"url without credentials", "GET https://registry.example/a@1.0.0 200", "GET https://registry.example/a@1.0.0 200"},
      {"url at sign after the path", "https://host.example/@scope/pkg", "https://host.example/@scope/pkg"},
      {"url empty user information", "https://@host.example", "https://@host.example"},
      {"url password only", "redis://:hunter2@cache:6379", "redis://:***@cache:6379"},
      {"url in quotes", "registry=\"https://u:pw@r.example/\"", "registry=\"https://u:***@r.example/\""},
      {"two urls", "http://a:b@x http://c:d@y", "http://a:***@x http://c:***@y"},
      {"authorization header", "Authorization: Bearer eyJhbGciOi.x.y\nnext line",
       "Authorization: ***\nnext line"},
      {"authorization basic", "authorization: Basic dXNlcjpwYXNz\r\n", "authorization: ***\r\n"},
      {"proxy authorization", "Proxy-Authorization: Basic abc", "Proxy-Authorization: ***"},
      {"authorization json", R"({"authorization": "Bearer k-1", "x": 1})", R"({"authorization": "***", "x": 1})"},
      {"authorization equals", "AUTHORIZATION=xyz", "AUTHORIZATION=***"},
      {"authorization word alone", "authorization failed for user", "authorization failed for user"},
      {"authorization empty value", "Authorization: \n", "Authorization: \n"},
      {"bearer token", "sent Bearer abc.def-ghi to the registry", "sent Bearer *** to the registry"},
      {"bearer in quotes", "\"bearer   abc\"", "\"bearer   ***\""},
      {"bearer inside a word", "forbearer abc", "forbearer abc"},
      {"bearer at the end", "a Bearer", "a Bearer"},
      {"npm auth token line", "//registry.npmjs.org/:_authToken=npm_AbC123\n",
       "//registry.npmjs.org/:_auth***=***\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact(c.in, kWords), c.out) << c.name;
    // These do not depend on the listed words.
    if (c.in.find("_authToken") == std::string::npos) {
      EXPECT_EQ(redact(c.in, {}), c.out) << c.name;
    }
  }
}

TEST(Redact, EmptyWordsAreSkippedAndNoWordsChangeNothing) {
  EXPECT_EQ(redact("token=1", {}), "token=1");
  EXPECT_EQ(redact("token=1", {""}), "token=1");
  EXPECT_EQ(redact("", kWords), "");
  EXPECT_EQ(redact("tokentoken", {"token"}), "******");
}

}  // namespace
