#include "framework/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace korvane_desktop::framework::assets {
namespace {

std::string brotli(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

PackedFile file(std::string path, std::string body) {
  std::string c = brotli(body);
  return PackedFile{std::move(path), std::move(c), body.size()};
}

class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    blob = encode_pack({file("/index.html", "<!doctype html><title>start</title>"),
                        file("/assets/index-Bfa64_1B.js", "console.log('x')"),
                        file("/assets/a b.css", "body{}"),
                        file("/brand/korvane-mark.svg", "<svg xmlns='http://www.w3.org/2000/svg'></svg>"),
                        file("/about.html", "<p>about</p>"),
                        file("/docs/index.html", "<p>docs</p>")},
                       {"'sha256-abc='"});
    auto t = parse_pack(blob);
    ASSERT_TRUE(t) << t.error().message();
    table = std::move(*t);
  }
  std::string blob;
  Table table;
};

TEST_F(ResolverTest, PathsResolveWithTheStartPageFallback) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/index", "/index.html"},
      {"/onboarding", "/index.html"},
      {"/onboarding/", "/index.html"},
      {"/brand/missing.svg", "/index.html"},
      {"/brand/korvane-mark.svg", "/brand/korvane-mark.svg"},
      {"/assets/index-Bfa64_1B.js", "/assets/index-Bfa64_1B.js"},
      {"/assets/a%20b.css", "/assets/a b.css"},
      {"/about", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/%zz", "/index.html"},
      {"/../../etc/passwd", "/index.html"},
  };
  for (const auto& [request, expected] : cases) {
    const Entry* e = resolve(table, request);
    ASSERT_NE(e, nullptr) << request;
    EXPECT_EQ(e->path, expected) << request;
  }
}

TEST_F(ResolverTest, ContentTypeFollowsTheResolvedEntry) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "text/html"},
      {"/brand/missing.svg", "text/html"},
      {"/brand/korvane-mark.svg", "image/svg+xml"},
      {"/assets/index-Bfa64_1B.js", "text/javascript"},
      {"/assets/a%20b.css", "text/css"},
  };
  for (const auto& [request, expected] : cases) {
    const Entry* e = resolve(table, request);
    ASSERT_NE(e, nullptr);
    auto body = decompress(*e);
    ASSERT_TRUE(body);
    EXPECT_EQ(content_type(e->path, *body), expected) << request;
  }
  EXPECT_EQ(content_type("/x.PNG", ""), "image/png");
  EXPECT_EQ(content_type("/x.mjs", ""), "text/javascript");
  EXPECT_EQ(content_type("/x.woff2", ""), "font/woff2");
  EXPECT_EQ(content_type("/noext", "\x89PNG\r\n\x1a\n...."), "image/png");
  EXPECT_EQ(content_type("/noext", "  <html>"), "text/html");
  EXPECT_EQ(content_type("/noext", "\x01\x02"), "application/octet-stream");
  EXPECT_EQ(content_type("/dir.d/noext", "\x01"), "application/octet-stream");
}

TEST_F(ResolverTest, NoStartPageMeansNoAnswer) {
  std::string other = encode_pack({file("/a.js", "1")}, {});
  auto t = parse_pack(other);
  ASSERT_TRUE(t);
  EXPECT_EQ(resolve(*t, "/"), nullptr);
  EXPECT_NE(resolve(*t, "/a.js"), nullptr);
}

TEST_F(ResolverTest, DecompressesToTheStoredSize) {
  const Entry* e = table.find("/index.html");
  ASSERT_NE(e, nullptr);
  auto body = decompress(*e);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "<!doctype html><title>start</title>");
  Entry lying = *e;
  lying.size += 1;
  EXPECT_FALSE(decompress(lying));
  Entry corrupt = *e;
  std::string junk = "not brotli at all";
  corrupt.compressed = junk;
  EXPECT_FALSE(decompress(corrupt));
  ASSERT_EQ(table.script_hashes.size(), 1u);
  EXPECT_EQ(table.script_hashes[0], "'sha256-abc='");
}

TEST_F(ResolverTest, DamagedPacksAreRejected) {
  EXPECT_FALSE(parse_pack(""));
  EXPECT_FALSE(parse_pack("GIF89a"));
  for (std::size_t cut : {blob.size() - 1, blob.size() / 2, std::size_t{20}})
    EXPECT_FALSE(parse_pack(std::string_view(blob).substr(0, cut))) << cut;
  EXPECT_FALSE(parse_pack(blob + "x"));
  EXPECT_FALSE(parse_pack(encode_pack({file("relative.html", "x")}, {})));
  EXPECT_FALSE(parse_pack(encode_pack({file("/a", "x"), file("/a", "y")}, {})));
}

TEST(PercentDecode, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a%20b", "/a b"}, {"/%E4%B8%AD", "/中"}, {"/100%", "/100%"}, {"/%2", "/%2"}, {"/%g0", "/%g0"}, {"/%2f", "//"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode(in), out) << in;
}

#ifdef KORVANE_UI_PACK
// The program's own pack: every script's SHA-256 is among the hashes, and the
// start page exists.
TEST(EmbeddedFrontEnd, ScriptHashesMatchTheServedScripts) {
  std::ifstream in(KORVANE_UI_PACK, std::ios::binary);
  std::string pack{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto t = parse_pack(pack);
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_NE(t->find("/index.html"), nullptr);
  std::size_t scripts = 0;
  for (const auto& e : t->entries) {
    if (!e.path.ends_with(".js")) continue;
    ++scripts;
    auto body = decompress(e);
    ASSERT_TRUE(body);
    EXPECT_NE(std::find(t->script_hashes.begin(), t->script_hashes.end(), sha256_hash_source(*body)),
              t->script_hashes.end())
        << e.path;
  }
  EXPECT_EQ(scripts, t->script_hashes.size());
}
#endif

}  // namespace
}  // namespace korvane_desktop::framework::assets
