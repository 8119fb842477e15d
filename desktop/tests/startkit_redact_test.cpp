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

TEST(Redact, MasksTheValuesOfListedKeys) {
  const Case cases[] = {
      {"no keys", "npm WARN deprecated glob@7", "npm WARN deprecated glob@7"},
      {"equals value", "token=abc123 next", "token=*** next"},
      {"key in capitals", "PASSWORD=hunter2", "PASSWORD=***"},
      {"colon value with blanks", "password:   hunter2, done", "password:   ***, done"},
      {"json pair", R"({"api_key": "sk-live-1", "x": 1})", R"({"api_key": "***", "x": 1})"},
      {"json value with escaped quote", R"("secret":"a\"b" tail)", R"("secret":"***" tail)"},
      {"single quoted", "token='abc def' rest", "token='***' rest"},
      {"key holding a listed word", "NPM_TOKEN_VALUE=xyz;", "NPM_TOKEN_VALUE=***;"},
      {"environment style", "export GITHUB_TOKEN=ghp_1234\n", "export GITHUB_TOKEN=***\n"},
      {"value ends at line end", "secret=line1\nsecret=line2", "secret=***\nsecret=***"},
      {"url query", "https://x/?token=abc&b=2", "https://x/?token=***&b=2"},
      {"separator without value", "password: \n", "password: \n"},
      {"empty quoted value", "token=\"\"", "token=\"\""},
      {"unterminated quote", "token=\"abc", "token=\"***"},
      {"two on one line", "token=a password=b", "token=*** password=***"},
      {"broken json answer", R"({"status":"ok","token":"abc)", R"({"status":"ok","token":"***)"},
      {"invalid utf-8 kept", std::string("tok\xff token=\xfe\xfe x"), std::string("tok\xff token=*** x")},
      {"npm environment name and value", "npm_config_password secret", "npm_config_password ***"},
      {"npm environment name in capitals", "NPM_CONFIG_TOKEN\tabc123\n", "NPM_CONFIG_TOKEN\t***\n"},
      {"npm environment name with equals", "npm_config_password=secret", "npm_config_password=***"},
      {"url-encoded equals", "q=a%26token%3Dsecret%26b%3D2 next", "q=a%26token%3D***%26b%3D2 next"},
      {"url-encoded equals in lower case", "?x=1&api_key%3dsk-1 done", "?x=1&api_key%3d*** done"},
      {"url-encoded equals at the end", "token%3Dsecret", "token%3D***"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact(c.in, kWords), c.out) << c.name;
  }
}

// Words alone are no secrets: texts that name one reach the user as they are.
TEST(Redact, LeavesTextsThatOnlyNameASecret) {
  const std::string kept[] = {
      "Incorrect or missing password.",
      "wrong password for user\n",
      "Password required",
      "enter your password",
      "npm token create --read-only",
      "https://docs.example.org/creating-and-viewing-access-tokens",
      "https://docs.example.org/secret-management?page=2#api_key",
      "tokentoken",
      "startkit item 'tools.token' depends on missing 'essentials.secret'",
      "~/.config/token-store/bin/claude",
      "recover your password at:\n",
      "api_key and token are set with `korvane config`",
      "Tests pass: 5 of 5",
      "all tests pass",
      "bypass=1",
      "passes=3",
      "npm_config_password",
      "wrong password for npm_config_user alice",
      "token%3D",
  };
  for (const auto& text : kept) EXPECT_EQ(redact(text, kWords), text);
}

// What npm prints on a failed login or install, and the lines of an .npmrc.
TEST(Redact, NpmErrorsAndNpmrcLines) {
  const Case cases[] = {
      {"E401 code", "npm error code E401", "npm error code E401"},
      {"E401 password", "npm error Incorrect or missing password.", "npm error Incorrect or missing password."},
      {"E401 advice",
       "npm error If you were trying to login, change your password, create an\n"
       "npm error authentication token or enable two-factor authentication then\n"
       "npm error that means you likely typed your password in incorrectly.\n"
       "npm error Please try again, or recover your password at:\n"
       "npm error   https://www.npmjs.com/forgot\n",
       "npm error If you were trying to login, change your password, create an\n"
       "npm error authentication token or enable two-factor authentication then\n"
       "npm error that means you likely typed your password in incorrectly.\n"
       "npm error Please try again, or recover your password at:\n"
       "npm error   https://www.npmjs.com/forgot\n"},
      {"E401 unauthorized",
       "npm error 401 Unauthorized - GET https://registry.npmjs.org/@scope%2fpkg - authentication token not provided",
       "npm error 401 Unauthorized - GET https://registry.npmjs.org/@scope%2fpkg - authentication token not provided"},
      {"E403 with credentials in the url", "npm error 403 Forbidden - GET https://ci:hunter2@npm.example/pkg",
       "npm error 403 Forbidden - GET https://ci:***@npm.example/pkg"},
      {"npmrc auth token", "//registry.npmjs.org/:_authToken=npm_AbC123\n", "//registry.npmjs.org/:_authToken=***\n"},
      {"npmrc auth token with blanks", "//npm.example/:_authToken = \"npm_AbC123\"",
       "//npm.example/:_authToken = \"***\""},
      {"npmrc basic auth", "_auth=dXNlcjpwYXNz", "_auth=***"},
      {"npmrc scoped password", "//npm.pkg.example/:_password=cGFzcw==", "//npm.pkg.example/:_password=***"},
      {"npmrc registry with credentials", "registry=https://u:pw@r.example/", "registry=https://u:***@r.example/"},
      {"npmrc plain settings", "always-auth=true\nemail=me@example.org", "always-auth=true\nemail=me@example.org"},
      {"npm config warning", "npm warn config //r.example/:_authToken=npm_x is not valid",
       "npm warn config //r.example/:_authToken=*** is not valid"},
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
       "//registry.npmjs.org/:_authToken=***\n"},
      {"npm basic auth line", "_auth = dXNlcjpwYXNz", "_auth = ***"},
      {"short password key", "pass=secret", "pass=***"},
      {"short password key in a longer name", "PROXY_PASS=secret rest", "PROXY_PASS=*** rest"},
      {"passwd key url-encoded", "user=u&passwd%3Dhunter2", "user=u&passwd%3D***"},
      {"user and password without a scheme", "proxy=user:secret@host", "proxy=user:***@host"},
      {"without a scheme, with a port", "https-proxy=me:p@ss@proxy.example:8080 next",
       "https-proxy=me:***@proxy.example:8080 next"},
      {"without a scheme, password only", "proxy=:secret@host", "proxy=:***@host"},
      {"an address is no password", "email=me@example.org", "email=me@example.org"},
      {"a time is no password", "at=10:30", "at=10:30"},
      {"no host after the at sign", "x=a:b@", "x=a:b@"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact(c.in, kWords), c.out) << c.name;
    // These do not depend on the listed keys.
    EXPECT_EQ(redact(c.in, {}), c.out) << c.name;
  }
}

TEST(Redact, EmptyKeysAreSkippedAndNoKeysChangeNothing) {
  EXPECT_EQ(redact("token=1", {}), "token=1");
  EXPECT_EQ(redact("token=1", {""}), "token=1");
  EXPECT_EQ(redact("", kWords), "");
  EXPECT_EQ(redact("Token=1", {"TOKEN"}), "Token=***");
}

}  // namespace
