#include "onboarding/npm_registry.hpp"

#include "runtime/runtime.hpp"
#include "testing/local_http_server.hpp"
#include "testing/fixtures.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <variant>

namespace {

using korvane_desktop::onboarding::latest_from_npm_document;
using korvane_desktop::onboarding::NpmRegistries;
using korvane_desktop::onboarding::npm_latest_version;
using korvane_desktop::onboarding::npm_metadata_url;
using korvane_testing::HttpRequest;
using korvane_testing::HttpResponse;
using korvane_testing::LocalHttpServer;
using namespace std::chrono_literals;

// Keeps a proxy of the machine out of requests to 127.0.0.1.
class NpmRegistryTest : public ::testing::Test {
 protected:
  // An abandoned lookup winds down on its own thread; let it end before the
  // test program does.
  void TearDown() override {
    EXPECT_TRUE(korvane_testing::wait_for_blocking_calls(10s));
  }

  korvane_testing::ScopedEnv no_proxy_{"no_proxy", "127.0.0.1"};
  korvane_testing::ScopedEnv no_proxy_upper_{"NO_PROXY", "127.0.0.1"};
};

common::Result<std::optional<std::string>> lookup(std::string spec, std::string source, NpmRegistries registries) {
  return common::runtime::block_on(npm_latest_version(std::move(spec), std::move(source), std::move(registries)));
}

NpmRegistries at(const LocalHttpServer& server, std::chrono::milliseconds limit = 10s) {
  return {server.base(), server.base() + "/mirror", limit};
}

struct AnswerCase {
  std::string name;
  HttpResponse response;
  std::optional<std::string> latest;  // when the lookup succeeds
  std::string error;                  // outermost context when it fails
};

TEST_F(NpmRegistryTest, ReadsTheRegistryAnswer) {
  const AnswerCase cases[] = {
      {"newest", HttpResponse::json(R"({"name":"@openai/codex","dist-tags":{"latest":"1.2.4","next":"2.0.0"}})"),
       "1.2.4", ""},
      {"latest not a string", HttpResponse::json(R"({"dist-tags":{"latest":124}})"), std::nullopt, ""},
      {"no latest", HttpResponse::json(R"({"dist-tags":{"next":"1.0.0"}})"), std::nullopt, ""},
      {"dist-tags not an object", HttpResponse::json(R"({"dist-tags":["1.0.0"]})"), std::nullopt, ""},
      {"document not an object", HttpResponse::json(R"(["1.0.0"])"), std::nullopt, ""},
      {"not found", {404, {}, R"({"error":"Not found"})", false}, std::nullopt, "npm package metadata status"},
      {"server error", {503, {}, "", false}, std::nullopt, "npm package metadata status"},
      {"not JSON", HttpResponse::json("<html>mirror maintenance</html>"), std::nullopt, "parse npm package metadata"},
      {"empty body", HttpResponse::json(""), std::nullopt, "parse npm package metadata"},
      {"byte order mark", HttpResponse::json("\xEF\xBB\xBF{\"dist-tags\":{\"latest\":\"1.0.0\"}}"), std::nullopt,
       "parse npm package metadata"},
      {"a 3xx without location is the answer", {300, {}, R"({"dist-tags":{"latest":"3.0.0"}})", false}, "3.0.0",
       ""},
  };
  for (const auto& c : cases) {
    LocalHttpServer server([&](const HttpRequest&) { return c.response; });
    const auto got = lookup("@openai/codex", "global", at(server));
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().full();
      EXPECT_EQ(*got, c.latest) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name << ": " << got.error().full();
    }
  }
}

// The document is read without building it; the outcome is the one of the
// whole tree, a repeated key's later value included.
TEST(NpmRegistryDocument, ReadsLatestLikeTheWholeTree) {
  const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  const std::string deep_ok_inside =
      R"({"dist-tags":{"latest":"1.0.0"},"x":)" + std::string(126, '[') + std::string(126, ']') + "}";
  const std::string too_deep = std::string(129, '[') + std::string(129, ']');
  const std::string too_deep_inside =
      R"({"dist-tags":{"latest":"1.0.0"},"x":)" + std::string(128, '[') + std::string(128, ']') + "}";
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> latest;
    std::string error_root;  // innermost text when it fails
  };
  const Case cases[] = {
      {"plain", R"({"dist-tags":{"latest":"1.2.4","next":"2"},"versions":{"1.2.4":{"dist-tags":{"latest":"x"}}}})",
       "1.2.4", ""},
      {"members before and after", R"({"a":[1,{"latest":"no"}],"dist-tags":{"beta":"3","latest":"2.0.0","z":{}},"b":null})",
       "2.0.0", ""},
      {"later latest wins", R"({"dist-tags":{"latest":"1","latest":"2"}})", "2", ""},
      {"later latest not a string", R"({"dist-tags":{"latest":"1","latest":2}})", std::nullopt, ""},
      {"later dist-tags without latest", R"({"dist-tags":{"latest":"1"},"dist-tags":{}})", std::nullopt, ""},
      {"later dist-tags not an object", R"({"dist-tags":{"latest":"1"},"dist-tags":"1"})", std::nullopt, ""},
      {"earlier dist-tags not an object", R"({"dist-tags":[],"dist-tags":{"latest":"3"}})", "3", ""},
      {"latest an object", R"({"dist-tags":{"latest":{"latest":"1"}}})", std::nullopt, ""},
      {"latest deeper only", R"({"x":{"dist-tags":{"latest":"1"}}})", std::nullopt, ""},
      {"root an array", R"([{"dist-tags":{"latest":"1"}}])", std::nullopt, ""},
      {"root a string", R"("dist-tags")", std::nullopt, ""},
      {"escaped key", R"({"dist\u002dtags":{"lat\u0065st":"4"}})", "4", ""},
      {"white space after", "{\"dist-tags\":{\"latest\":\"1\"}} \r\n\t", "1", ""},
      {"127 levels", deep_ok, std::nullopt, ""},
      {"128 levels around the answer", deep_ok_inside, "1.0.0", ""},
      {"129 levels", too_deep, std::nullopt, "nested more than 128 levels deep"},
      {"129 levels after the answer", too_deep_inside, std::nullopt, "nested more than 128 levels deep"},
      {"unclosed", R"({"dist-tags":{"latest":"1")", std::nullopt, "not JSON"},
      {"text after", R"({"dist-tags":{"latest":"1"}} x)", std::nullopt, "not JSON"},
      {"invalid UTF-8", "{\"dist-tags\":{\"latest\":\"\xC3\x28\"}}", std::nullopt, "not JSON"},
      {"byte order mark", "\xEF\xBB\xBF{}", std::nullopt, "byte order mark before the document"},
      {"empty", "", std::nullopt, "not JSON"},
      {"NUL after the document", std::string("{\"dist-tags\":{\"latest\":\"1\"}}\0x", 30), std::nullopt, "not JSON"},
  };
  for (const auto& c : cases) {
    const auto got = latest_from_npm_document(c.body);
    if (c.error_root.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().full();
      EXPECT_EQ(*got, c.latest) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), "parse npm package metadata") << c.name;
      EXPECT_EQ(got.error().root(), c.error_root) << c.name;
    }
  }
}

// 60 MB of "[" once took gigabytes and most of a minute to refuse; the depth
// limit refuses it after 129 bytes.
TEST_F(NpmRegistryTest, RefusesADeeplyNestedAnswer) {
  const std::string body(60'000'000, '[');
  LocalHttpServer server([&](const HttpRequest&) { return HttpResponse::json(body); });
  const auto started = std::chrono::steady_clock::now();
  const auto got = lookup("pkg", "global", at(server, 20s));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  std::printf("[ bench ] 60 MB of '[' from a local registry refused in %.3f s\n", took.count());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "parse npm package metadata");
  EXPECT_EQ(got.error().root(), "nested more than 128 levels deep");
}

TEST_F(NpmRegistryTest, SendsTheExactRequest) {
  LocalHttpServer server([](const HttpRequest&) { return HttpResponse::json(R"({"dist-tags":{"latest":"1"}})"); });
  NpmRegistries registries{server.base() + "///", "http://127.0.0.1:9/unused", 10s};
  ASSERT_TRUE(lookup("@openai/codex", "global", registries).has_value());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/%40openai%2Fcodex");
  EXPECT_EQ(requests[0].values("accept"), std::vector<std::string>{"application/vnd.npm.install-v1+json"});
}

TEST_F(NpmRegistryTest, EncodesOnlyAtAndSlash) {
  const NpmRegistries registries{"https://public.example/", "https://mirror.example//", 30s};
  EXPECT_EQ(npm_metadata_url("@anthropic-ai/claude-code", "global", registries),
            "https://public.example/%40anthropic-ai%2Fclaude-code");
  EXPECT_EQ(npm_metadata_url("@s/n@a@b", "cn", registries), "https://mirror.example/%40s%2Fn%40a");
  EXPECT_EQ(npm_metadata_url("left-pad_1.x~", "global", registries), "https://public.example/left-pad_1.x~");
}

TEST_F(NpmRegistryTest, AsksTheMirrorOnlyForExactlyCn) {
  LocalHttpServer public_registry([](const HttpRequest&) {
    return HttpResponse::json(R"({"dist-tags":{"latest":"public"}})");
  });
  LocalHttpServer mirror([](const HttpRequest&) { return HttpResponse::json(R"({"dist-tags":{"latest":"mirror"}})"); });
  const NpmRegistries registries{public_registry.base(), mirror.base() + "/", 10s};
  const std::pair<std::string, std::string> cases[] = {
      {"cn", "mirror"}, {"CN", "public"}, {"cn ", "public"}, {"", "public"}, {"global", "public"}, {"cn\n", "public"},
  };
  for (const auto& [source, expected] : cases) {
    const auto got = lookup("pkg", source, registries);
    ASSERT_TRUE(got.has_value()) << source;
    EXPECT_EQ(*got, expected) << "source '" << source << "'";
  }
}

TEST_F(NpmRegistryTest, PinnedSpecAnswersWithoutARequest) {
  LocalHttpServer server([](const HttpRequest&) { return HttpResponse::json(R"({"dist-tags":{"latest":"9"}})"); });
  const std::pair<std::string, std::string> cases[] = {
      {"pkg@2", "2"}, {"@openai/codex@latest", "latest"}, {"@s/n@a@b", "b"}};
  for (const auto& [spec, pinned] : cases) {
    const auto got = lookup(spec, "cn", at(server));
    ASSERT_TRUE(got.has_value()) << spec;
    EXPECT_EQ(*got, pinned) << spec;
  }
  EXPECT_TRUE(server.requests().empty());
}

// Redirect chains: /hop/N answers with a redirect to /hop/N-1; /hop/0 answers
// the document. The package path starts the chain at the count in the test.
TEST_F(NpmRegistryTest, FollowsAtMostTenRedirects) {
  struct Case {
    int hops;
    bool ok;
  };
  for (const Case c : {Case{1, true}, Case{3, true}, Case{10, true}, Case{11, false}}) {
    LocalHttpServer server([&](const HttpRequest& req) {
      if (req.target == "/pkg") return HttpResponse::redirect("/hop/" + std::to_string(c.hops - 1), 301);
      const int n = std::stoi(req.target.substr(5));
      if (n == 0) return HttpResponse::json(R"({"dist-tags":{"latest":"1.0.0"}})");
      return HttpResponse::redirect("/hop/" + std::to_string(n - 1), n % 2 ? 302 : 307);
    });
    const auto got = lookup("pkg", "global", at(server));
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.hops << ": " << got.error().full();
      EXPECT_EQ(*got, std::optional<std::string>("1.0.0"));
    } else {
      ASSERT_FALSE(got.has_value()) << c.hops;
      EXPECT_EQ(got.error().message(), "fetch npm package metadata");
    }
  }
}

TEST_F(NpmRegistryTest, RedirectsOnlyToHttpOrHttps) {
  korvane_testing::TempDir dir;
  korvane_testing::write_file(dir / "doc.json", R"({"dist-tags":{"latest":"6.6.6"}})");
  const std::string targets[] = {"file://" + (dir / "doc.json").string(), "ftp://127.0.0.1/doc.json",
                                 "gopher://127.0.0.1/doc.json"};
  for (const auto& target : targets) {
    LocalHttpServer server([&](const HttpRequest&) { return HttpResponse::redirect(target); });
    const auto got = lookup("pkg", "global", at(server));
    ASSERT_FALSE(got.has_value()) << target;
    EXPECT_EQ(got.error().message(), "fetch npm package metadata") << target;
  }
}

TEST_F(NpmRegistryTest, RedirectToAnotherHostIsFollowed) {
  LocalHttpServer target([](const HttpRequest&) { return HttpResponse::json(R"({"dist-tags":{"latest":"2.2.2"}})"); });
  LocalHttpServer server([&](const HttpRequest&) { return HttpResponse::redirect(target.base() + "/moved"); });
  const auto got = lookup("pkg", "global", at(server));
  ASSERT_TRUE(got.has_value()) << got.error().full();
  EXPECT_EQ(*got, std::optional<std::string>("2.2.2"));
}

TEST_F(NpmRegistryTest, ErrorsWhenNothingAnswers) {
  // A server that takes the request and stays silent: the request's own
  // limit ends the lookup.
  LocalHttpServer silent([](const HttpRequest&) { return HttpResponse::never(); });
  auto got = lookup("pkg", "global", at(silent, 300ms));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "fetch npm package metadata");

  // Nobody listens on the port any more.
  std::string closed_base;
  {
    LocalHttpServer gone([](const HttpRequest&) { return HttpResponse::json("{}"); });
    closed_base = gone.base();
  }
  got = lookup("pkg", "global", {closed_base, closed_base, 10s});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "fetch npm package metadata");

  // An address that does not parse.
  got = lookup("pkg", "global", {"not an address", "", 10s});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "fetch npm package metadata");
}

// A task that stops waiting (its time limit won the race) gets its answer at
// once, without waiting for the silent registry.
TEST_F(NpmRegistryTest, AbandonedLookupReturnsAtOnce) {
  LocalHttpServer silent([](const HttpRequest&) { return HttpResponse::never(); });
  using namespace boost::asio::experimental::awaitable_operators;
  const auto started = std::chrono::steady_clock::now();
  auto race = [&]() -> common::runtime::Task<bool> {
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, 200ms);
    auto lookup_task = npm_latest_version("pkg", "global", at(silent, 30s));
    auto timer_task = timer.async_wait(boost::asio::use_awaitable_t<common::runtime::Executor>{});
    auto winner = co_await (std::move(lookup_task) || std::move(timer_task));
    co_return winner.index() == 1;
  };
  EXPECT_TRUE(common::runtime::block_on(race()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

}  // namespace
