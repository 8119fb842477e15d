#include "support/record_table.hpp"

#include "testing/outcome.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace sample_table {

namespace record = common::record;
using common::Result;

struct Inner {
  std::string name;
};
inline const record::Table kInnerTable{"Inner", record::required("name", &Inner::name)};
Result<void> read_value(const record::Value& v, Inner& out) { return kInnerTable.read(v, out); }
nlohmann::ordered_json to_json(const Inner& in) { return kInnerTable.write(in); }

// Keys spelled differently from the members, each kind of field, a nested
// record, and an array form of at least two values with nothing beyond.
struct Outer {
  std::string id;
  std::optional<std::string> label;
  std::vector<std::string> tags;
  bool shell_path = false;
  std::uint32_t rank = 3;
  std::optional<Inner> inner;
};
inline const record::Table kOuterTable{
    "Outer",
    record::ArrayRules{.min_array = 2, .reject_extra = true},
    record::required("id", &Outer::id),
    record::optional("label", &Outer::label),
    record::optional("tags", &Outer::tags),
    record::optional("shellPath", &Outer::shell_path),
    record::optional("rank", &Outer::rank),
    record::optional("inner", &Outer::inner)};
Result<void> read_value(const record::Value& v, Outer& out) { return kOuterTable.read(v, out); }
nlohmann::ordered_json to_json(const Outer& in) { return kOuterTable.write(in); }

}  // namespace sample_table

namespace {

namespace record = common::record;
using korvane_testing::outcome_is;
using sample_table::Outer;

TEST(RecordTable, ReaderFollowsTheStrictRules) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: reads
  };
  const Case cases[] = {
      {R"({"id":"a"})", nullptr},
      {R"({"id":"a","shell_path":true})", nullptr},  // the member's name is not a key
      {R"({"label":"x"})", "missing field `id` at line 1 column 1"},
      {R"({"id":"a","id":"b"})", "duplicate field `id`"},
      {R"({"id":"a","tags":null})", "invalid type: null, expected a sequence"},
      {R"({"id":"a","rank":1.0})", "expected u32"},
      {R"({"id":"a","inner":{}})", "missing field `name`"},
      {R"(["a"])", "invalid length 1, expected struct Outer with 6 elements"},
      {R"(["a",null])", nullptr},
      {R"(["a",null,[],true,1,null,"x"])", "invalid length 7, expected fewer elements in array"},
      {R"("a")", "invalid type: string, expected struct Outer"},
  };
  for (const Case& c : cases) EXPECT_TRUE(outcome_is(record::read_json<Outer>(c.json), c.error)) << c.json;
}

TEST(RecordTable, ReaderFillsMembersAndKeepsDefaults) {
  auto r = record::read_json<Outer>(R"({"id":"a","shellPath":true,"tags":["x"],"inner":{"name":"n"}})");
  ASSERT_TRUE(outcome_is(r, nullptr));
  EXPECT_EQ(r->id, "a");
  EXPECT_TRUE(r->shell_path);
  EXPECT_EQ(r->tags, std::vector<std::string>{"x"});
  EXPECT_EQ(r->rank, 3u);  // left out: the default
  EXPECT_EQ(r->label, std::nullopt);
  ASSERT_TRUE(r->inner.has_value());
  EXPECT_EQ(r->inner->name, "n");

  auto array = record::read_json<Outer>(R"(["b","L",["t"],false,9])");
  ASSERT_TRUE(outcome_is(array, nullptr));
  EXPECT_EQ(array->label, "L");
  EXPECT_EQ(array->rank, 9u);
}

TEST(RecordTable, WriterUsesTableOrderNullForEmptyOptionalsAndNestedWriters) {
  Outer o;
  o.id = "a";
  o.tags = {"x", "y"};
  EXPECT_EQ(record::dump(sample_table::to_json(o)),
            R"({"id":"a","label":null,"tags":["x","y"],"shellPath":false,"rank":3,"inner":null})");
  o.label = "L";
  o.inner = sample_table::Inner{"n"};
  EXPECT_EQ(record::dump(sample_table::to_json(o)),
            R"({"id":"a","label":"L","tags":["x","y"],"shellPath":false,"rank":3,"inner":{"name":"n"}})");
}

TEST(RecordTable, WrittenRecordReadsBackTheSame) {
  Outer o;
  o.id = "round";
  o.label = "trip";
  o.shell_path = true;
  o.rank = 42;
  o.inner = sample_table::Inner{"inside"};
  auto back = record::read_json<Outer>(record::dump(sample_table::to_json(o)));
  ASSERT_TRUE(outcome_is(back, nullptr));
  EXPECT_EQ(back->id, o.id);
  EXPECT_EQ(back->label, o.label);
  EXPECT_EQ(back->shell_path, o.shell_path);
  EXPECT_EQ(back->rank, o.rank);
  EXPECT_EQ(back->inner->name, "inside");
}

}  // namespace
