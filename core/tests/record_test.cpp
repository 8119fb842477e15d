/*
 * Tests the lower reading layer and the JSON writer. parse_json, parse_toml and from_json turn
 * input into a record::Value tree that keeps keys in text order, repeats included. record::Fields
 * then reads named fields from a Value against a Shape, which lists a struct's field names in
 * array order plus its array-form limits, and finish returns the outcome. read, read_json and
 * read_toml parse and read in one call, while dump and dump_pretty write nlohmann JSON. The cases
 * fix error wording, fault locations, integer ranges, nesting limits and that messages never quote
 * input.
 */
#include "support/record.hpp"

#include "testing/outcome.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sample {

namespace record = common::record;
using common::Result;

// A record of each kind of field.
struct Entry {
  std::string id;                       // required
  std::optional<std::string> label;     // null counts as absent
  std::vector<std::string> tags;        // default empty; null refused
  bool enabled = false;                 // default false; null refused
  std::uint32_t rank = 0;
  std::map<std::string, std::string> commands;  // later key wins
  std::optional<nlohmann::json> extra;  // null is a present value
};

Result<void> read_value(const record::Value& v, Entry& out) {
  // The names give the array order: the i-th value fills the i-th name, so ["a","L",["t"],true]
  // sets id, label, tags and enabled. With no limits given, ["a"] reads, [] fails, and values past
  // the seventh are ignored.
  static const record::Shape shape{"Entry", {"id", "label", "tags", "enabled", "rank", "commands", "extra"}};
  // Each name passed must be in the Shape; a name outside it makes finish fail, as the Pair test
  // shows.
  return record::Fields(v, shape)
      .required("id", out.id)
      .optional("label", out.label)
      .optional("tags", out.tags)
      .optional("enabled", out.enabled)
      .optional("rank", out.rank)
      .optional("commands", out.commands)
      .optional("extra", out.extra)
      .finish();
}

// Array form with at least four values and nothing beyond the last field.
struct Acp {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> npm_package;
  std::optional<std::string> bin_name;
  std::optional<std::string> install_cmd;
};

Result<void> read_value(const record::Value& v, Acp& out) {
  // Four values are the least accepted array, so only the last field may be missing, and
  // reject_extra turns a sixth value into a fault.
  static const record::Shape shape{
      "Acp", {"program", "args", "npm_package", "bin_name", "install_cmd"}, /*min_array=*/4, /*reject_extra=*/true};
  return record::Fields(v, shape)
      .required("program", out.program)
      .optional("args", out.args)
      .optional("npm_package", out.npm_package)
      .optional("bin_name", out.bin_name)
      .optional("install_cmd", out.install_cmd)
      .finish();
}

struct Counts {
  std::uint32_t small = 0;
  std::uint64_t big = 0;
  std::int64_t any = 0;
};

Result<void> read_value(const record::Value& v, Counts& out) {
  static const record::Shape shape{"Counts", {"small", "big", "any"}};
  // One optional per integer width, so each limit can be probed alone in object form and all three
  // together in array form.
  return record::Fields(v, shape).optional("small", out.small).optional("big", out.big).optional("any", out.any).finish();
}

}  // namespace sample

namespace {

namespace record = common::record;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using korvane_testing::outcome_is;

TEST(RecordReader, ObjectFormRules) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: reads
  };
  // Locations point at the last character of the offending value: in {"id":null} the final l sits
  // at column 10, and in the duplicate case the closing quote of "b" sits at column 18. A missing
  // field is reported at the object's opening brace.
  const Case cases[] = {
      {R"({"id":"a"})", nullptr},
      {R"({"id":"a","unknown":{"deep":[1,2]},"unknown":3})", nullptr},  // undeclared keys ignored, even twice
      {R"({"label":"x"})", "missing field `id` at line 1 column 1"},
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 18"},
      {R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"},
      {R"({"id":"a","tags":null})", "invalid type: null, expected a sequence"},
      {R"({"id":"a","enabled":null})", "invalid type: null, expected a boolean"},
      {R"({"id":"a","commands":null})", "invalid type: null, expected a map"},
      {R"({"id":"a","tags":"x"})", "invalid type: string, expected a sequence"},
      {R"({"id":"a","tags":[1]})", "invalid type: integer, expected a string"},
      {R"({"id":"a","enabled":"true"})", "invalid type: string, expected a boolean"},
      {R"({"id":5})", "invalid type: integer, expected a string"},
      {R"("a")", "invalid type: string, expected struct Entry"},
      {R"(null)", "invalid type: null, expected struct Entry"},
  };
  for (const Case& c : cases) EXPECT_TRUE(outcome_is(record::read_json<sample::Entry>(c.json), c.error)) << c.json;
}

TEST(RecordReader, NullRulesAndDefaults) {
  auto r = record::read_json<sample::Entry>(R"({"id":"a","label":null,"extra":null})");
  ASSERT_TRUE(outcome_is(r, nullptr));
  EXPECT_EQ(r->label, std::nullopt);
  ASSERT_TRUE(r->extra.has_value());  // present, holding null
  EXPECT_TRUE(r->extra->is_null());
  EXPECT_TRUE(r->tags.empty());
  EXPECT_FALSE(r->enabled);

  // With the key gone, extra stays empty rather than holding null.
  auto absent = record::read_json<sample::Entry>(R"({"id":"a"})");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->extra.has_value());

  // The raw string breaks across two lines, which parses as JSON white space; commands has a
  // repeated key and extra a nested mixed array.
  auto full = record::read_json<sample::Entry>(
      R"({"id":"a","label":"L","tags":["x","y"],"enabled":true,"rank":7,
          "commands":{"macos":"one","macos":"two","linux":"l"},"extra":{"k":[1,"v"]}})");
  ASSERT_TRUE(outcome_is(full, nullptr));
  EXPECT_EQ(full->label, "L");
  EXPECT_EQ(full->tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(full->enabled);
  EXPECT_EQ(full->rank, 7u);
  EXPECT_EQ(full->commands.at("macos"), "two");  // a map keeps the later value
  EXPECT_EQ(full->extra->dump(), R"({"k":[1,"v"]})");
}

TEST(RecordReader, ArrayFormRules) {
  struct Case {
    const char* json;
    const char* error;
  };
  // [null] fails because the first slot is the required string id, and the [] fault names the full
  // count of seven.
  const Case cases[] = {
      {R"(["a"])", nullptr},
      {R"(["a",null,[],true,3,{},null])", nullptr},
      {R"(["a",null,[],true,3,{},null,"extra","ignored"])", nullptr},  // Entry ignores extra values
      {R"([])", "invalid length 0, expected struct Entry with 7 elements"},
      {R"([null])", "invalid type: null, expected a string"},
  };
  for (const Case& c : cases) EXPECT_TRUE(outcome_is(record::read_json<sample::Entry>(c.json), c.error)) << c.json;

  // Four values fill the first four fields; rank, commands and extra keep their defaults.
  auto e = record::read_json<sample::Entry>(R"(["a","L",["t"],true])");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->label, "L");
  EXPECT_EQ(e->tags, std::vector<std::string>{"t"});
  EXPECT_TRUE(e->enabled);
  EXPECT_EQ(e->rank, 0u);

  // Faults below the minimum of four still name all five fields, and a sixth value fails because
  // reject_extra is set.
  const Case acp_cases[] = {
      {R"(["node",[],null,null])", nullptr},
      {R"(["node",[],null,null,"npm i"])", nullptr},
      {R"(["node"])", "invalid length 1, expected struct Acp with 5 elements"},
      {R"(["node",[]])", "invalid length 2, expected struct Acp with 5 elements"},
      {R"(["node",[],null,null,null,1])", "invalid length 6, expected fewer elements in array"},
      {R"({"program":"node"})", nullptr},  // the object form has no minimum
  };
  for (const Case& c : acp_cases) EXPECT_TRUE(outcome_is(record::read_json<sample::Acp>(c.json), c.error)) << c.json;
}

TEST(RecordReader, AFieldMissingFromTheShapeIsAReaderFault) {
  // The Shape declares only a and b, so asking Fields for c fails at finish whatever the input
  // holds; the fault lies in the reader, not in the data.
  static const record::Shape shape{"Pair", {"a", "b"}};
  auto v = record::parse_json(R"(["x","y","z"])");
  ASSERT_TRUE(v);
  std::string a, c;
  auto r = record::Fields(*v, shape).optional("a", a).optional("c", c).finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "field `c` is not declared in struct Pair");
}

TEST(RecordReader, StrictIntegers) {
  struct Case {
    const char* json;
    const char* error;
  };
  // 4294967295 is 2^32 minus 1, the top of u32, and one more is out of range. A fraction or
  // exponent makes a float even when the value is whole, as 1.0 and 1e2 show. 2^64 is too big for
  // u64 yet is reported as floating point, not out of range; i64 takes -2^63 but not 2^63.
  const Case cases[] = {
      {R"({"small":4294967295})", nullptr},
      {R"({"small":4294967296})", "invalid value: integer out of range, expected u32"},
      {R"({"small":-1})", "invalid value: negative integer, expected u32"},
      {R"({"small":1.5})", "invalid type: floating point, expected u32"},
      {R"({"small":1.0})", "invalid type: floating point, expected u32"},
      {R"({"small":1e2})", "invalid type: floating point, expected u32"},
      {R"({"small":"1"})", "invalid type: string, expected u32"},
      {R"({"small":null})", "invalid type: null, expected u32"},
      {R"({"big":18446744073709551615})", nullptr},
      {R"({"big":18446744073709551616})", "invalid type: floating point, expected u64"},
      {R"({"any":-9223372036854775808})", nullptr},
      {R"({"any":9223372036854775808})", "invalid value: integer out of range, expected i64"},
  };
  for (const Case& c : cases) EXPECT_TRUE(outcome_is(record::read_json<sample::Counts>(c.json), c.error)) << c.json;
  // The same limits hold in array form, values binding to small, big and any in turn.
  auto extremes = record::read_json<sample::Counts>(R"([4294967295,18446744073709551615,-9223372036854775808])");
  ASSERT_TRUE(extremes);
  EXPECT_EQ(extremes->small, 4294967295u);
  EXPECT_EQ(extremes->big, 18446744073709551615u);
  EXPECT_EQ(extremes->any, INT64_MIN);
}

TEST(JsonParser, SyntaxFaultsNameThePlaceAndNeverQuoteTheInput) {
  struct Case {
    std::string text;
    record::JsonOptions options;
    std::string error;  // empty: parses
  };
  // Columns for trailing text point at its first character: in {"a":1} x the x is column 9. A
  // letter straight after a number, as in 12x, counts as trailing, not a syntax error.
  // allow_trailing accepts text after the first value, a NUL included, and allow_bom lets a
  // leading byte order mark through. Two hundred nested arrays exceed the recursion limit while
  // one hundred parse.
  const Case cases[] = {
      {"{\"a\":1}", {}, ""},
      {" \t\r\n{\"a\":1} \r\n\t", {}, ""},
      {"{\"a\":1} x", {}, "trailing characters at line 1 column 9"},
      {"{\"a\":1}\n\u00A0", {}, "trailing characters at line 2 column 1"},  // only JSON white space may follow
      {"1 2", {}, "trailing characters at line 1 column 3"},
      {"12x", {}, "trailing characters at line 1 column 3"},
      {"\"s\"\n\n  true", {}, "trailing characters at line 3 column 3"},
      {"{\"a\":1} secret", {.allow_trailing = true}, ""},
      // A NUL byte ends the text for the JSON lexer; it is no white space.
      {std::string("{\"a\":1}\0{\"b\":2}", 15), {}, "trailing characters at line 1 column 8"},
      {std::string("2\0", 2), {}, "trailing characters at line 1 column 2"},
      {std::string("[1] \n\0 ", 7), {}, "trailing characters at line 2 column 1"},
      {std::string("{\"a\":1}\0x", 9), {.allow_trailing = true}, ""},
      {std::string("{\"a\":\0}", 7), {}, "syntax error at line 1 column 6"},
      {std::string("\0", 1), {}, "syntax error at line 1 column 1"},
      {"7", {}, ""},
      {" -1.5e3\n", {}, ""},
      {"\xEF\xBB\xBF{}", {}, "unexpected byte order mark at line 1 column 1"},
      {"\xEF\xBB\xBF{}", {.allow_bom = true}, ""},
      {"{\"token\":\"hunter2", {}, "EOF while parsing a value"},
      {"{\"token\": hunter2}", {}, "syntax error at line 1 column 11"},
      {"{\n  \"a\": 1,\n  \"b\": tru\n}", {}, "syntax error at line 3"},
      {"{\"a\":\"\xFF\"}", {}, "invalid UTF-8 at line 1 column 7"},
      {"", {}, "EOF while parsing a value"},
      {std::string(200, '[') + std::string(200, ']'), {}, "recursion limit exceeded"},
      {std::string(100, '[') + std::string(100, ']'), {}, ""},
  };
  // Every failing case is checked against both fragments, so no message may quote the input, a
  // partial token such as tru included.
  for (const Case& c : cases) {
    auto r = record::parse_json(c.text, c.options);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << (r ? "" : r.error().full());
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_THAT(r.error().full(), StartsWith(c.error)) << c.text;
      EXPECT_THAT(r.error().full(), ::testing::Not(HasSubstr("hunter2")));
      EXPECT_THAT(r.error().full(), ::testing::Not(HasSubstr("tru")));
    }
  }
}

TEST(JsonParser, KeepsRepeatedKeysAndTextOrder) {
  // members keeps all three pairs in text order, find returns the later z, and to_ordered_json
  // keeps z in its first place with the value 3.
  auto r = record::parse_json(R"({"z":1,"a":2,"z":3})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->members.size(), 3u);
  EXPECT_EQ(r->members[0].key, "z");
  EXPECT_EQ(r->members[1].key, "a");
  EXPECT_EQ(r->find("z")->magnitude, 3u);
  EXPECT_EQ(record::dump(record::to_ordered_json(*r)), R"({"z":3,"a":2})");
}

// A large object keeps its text order, each repeated key in its first place
// with its later value, in the ordered JSON and in an ordered map alike.
TEST(JsonParser, LargeObjectsKeepOrderAndRepeatedKeys) {
  // 80000 distinct keys, then k0 again with "again" and k79999 again with "last", give 80002
  // members but 80000 JSON keys.
  constexpr int kKeys = 80000;
  std::string text = "{";
  for (int i = 0; i < kKeys; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += R"("k0":"again","k79999":"last"})";
  auto r = record::parse_json(text);
  ASSERT_TRUE(r) << r.error().full();
  ASSERT_EQ(r->members.size(), kKeys + 2u);

  const nlohmann::ordered_json j = record::to_ordered_json(*r);
  ASSERT_EQ(j.size(), static_cast<std::size_t>(kKeys));
  auto it = j.begin();
  EXPECT_EQ(it.key(), "k0");
  EXPECT_EQ(it.value(), "again");
  EXPECT_EQ((++it).key(), "k1");
  EXPECT_EQ(it.value(), 1);
  EXPECT_EQ(std::prev(j.end()).key(), "k79999");
  EXPECT_EQ(std::prev(j.end()).value(), "last");
  int i = 0;
  for (auto e = j.begin(); e != j.end(); ++e, ++i) ASSERT_EQ(e.key(), "k" + std::to_string(i));

  // Reading into an OrderedMap merges the repeats the same way, and find still reaches a key in
  // the middle.
  auto map = record::read<record::OrderedMap<nlohmann::json>>(*r);
  ASSERT_TRUE(map) << map.error().full();
  ASSERT_EQ(map->size(), static_cast<std::size_t>(kKeys));
  EXPECT_EQ(map->entries.front(), (std::pair<std::string, nlohmann::json>("k0", "again")));
  EXPECT_EQ(map->entries[1], (std::pair<std::string, nlohmann::json>("k1", 1)));
  EXPECT_EQ(map->entries.back(), (std::pair<std::string, nlohmann::json>("k79999", "last")));
  EXPECT_EQ(*map->find("k40000"), 40000);
}

TEST(JsonParser, DeepInputFromAParsedDocumentIsRefused) {
  // Three hundred pushes nest arrays 301 deep; from_json refuses the result with the parser's
  // recursion message.
  nlohmann::json deep = nlohmann::json::array();
  nlohmann::json* cur = &deep;
  for (int i = 0; i < 300; ++i) {
    cur->push_back(nlohmann::json::array());
    cur = &(*cur)[0];
  }
  auto r = record::from_json(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "recursion limit exceeded");

  // A shallow document converts, reads into Entry, and keeps extra's mixed values as they were.
  auto fine = record::from_json(nlohmann::json::parse(R"({"id":"a","rank":3,"extra":[true,null,-2,1.5]})"));
  ASSERT_TRUE(fine);
  auto entry = record::read<sample::Entry>(*fine);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->rank, 3u);
  EXPECT_EQ(entry->extra->dump(), "[true,null,-2,1.5]");
}

TEST(TomlParser, TablesArraysAndTypes) {
  const char* text = R"(
[entry]
id = "a"
rank = 3
tags = ["x"]

[entry.commands]
windows = "w"
macos = "m"
)";
  // A dotted table header nests: [entry.commands] becomes the commands member of entry, fourth
  // after id, rank and tags.
  auto v = record::parse_toml(text);
  ASSERT_TRUE(v) << v.error().full();
  const record::Value* entry = v->find("entry");
  ASSERT_NE(entry, nullptr);
  // Text order, not toml++'s sorted order.
  ASSERT_EQ(entry->members.size(), 4u);
  EXPECT_EQ(entry->members[0].key, "id");
  EXPECT_EQ(entry->members[3].key, "commands");
  EXPECT_EQ(entry->find("commands")->members[0].key, "windows");
  auto r = record::read<sample::Entry>(*entry);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->rank, 3u);
  EXPECT_EQ(r->commands.at("macos"), "m");

  struct Case {
    const char* toml;
    const char* error;
  };
  // Faults carry the TOML line, and a datetime value is named as its own type; a duplicate key or
  // an unterminated string fails as invalid TOML, and no message quotes the string's content.
  const Case cases[] = {
      {"id = \"a\"\nrank = -1\n", "invalid value: negative integer, expected u32 at line 2"},
      {"id = \"a\"\nrank = 1.5\n", "invalid type: floating point, expected u32"},
      {"id = \"a\"\nrank = 1979-05-27\n", "invalid type: datetime, expected u32"},
      {"id = 1\n", "invalid type: integer, expected a string at line 1"},
      {"label = \"x\"\n", "missing field `id`"},
      {"id = [\"a\"]\n", "invalid type: sequence, expected a string"},
      {"id = \"a\"\nid = \"b\"\n", "invalid TOML at line 2"},
      {"id = \"secret\n", "invalid TOML at line 1"},
  };
  for (const Case& c : cases) {
    auto e = record::read_toml<sample::Entry>(c.toml);
    ASSERT_FALSE(e) << c.toml;
    EXPECT_THAT(e.error().full(), StartsWith(c.error)) << c.toml;
    EXPECT_THAT(e.error().full(), ::testing::Not(HasSubstr("secret")));
  }
}

TEST(JsonWriter, CompactAndReplacesInvalidUtf8) {
  // nullable turns an empty optional into null and a filled one into its value; ordered_json keeps
  // insertion order, so z leads. dump replaces the invalid 0xFF with U+FFFD, and dump_pretty,
  // indenting by two spaces, does the same for the lone byte 0xC3.
  nlohmann::ordered_json j;
  j["z"] = "a\xFFz";
  j["a"] = record::nullable(std::optional<std::string>{});
  j["b"] = record::nullable(std::optional<std::string>{"v"});
  j["list"] = nlohmann::ordered_json::array({1, 2});
  EXPECT_EQ(record::dump(j), "{\"z\":\"a\uFFFDz\",\"a\":null,\"b\":\"v\",\"list\":[1,2]}");
  EXPECT_EQ(record::dump_pretty(nlohmann::ordered_json{{"k", "\xC3"}}), "{\n  \"k\": \"\uFFFD\"\n}");
}

}  // namespace
