/*
 * Checks the table-driven reader and writer. A record::Table lists a struct's fields in order,
 * each with its JSON key and rule, and that one table both reads JSON objects or arrays into the
 * struct and writes the struct back as ordered JSON. Each sample struct pairs a table with
 * read_value and to_json overloads that only forward to it, and Inner appears nested in Outer and
 * Rules. The tests cover strict reading, kept defaults, write order, a round trip, per-field
 * writing rules and enumerations written through their own overload.
 */
#include "support/record_table.hpp"

#include "testing/outcome.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sample_table {

namespace record = common::record;
using common::Result;

struct Inner {
  std::string name;
};
// With one required key, an Inner object lacking "name" fails; the Outer case with "inner":{}
// surfaces that fault.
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
  // Reading leaves this 3 in place when "rank" is absent, and a default Outer writes it.
  std::uint32_t rank = 3;
  std::optional<Inner> inner;
};
// Array values bind to fields in table order, so ["b","L",["t"],false,9] sets id, label, tags,
// shellPath and rank and leaves inner empty; ["a"] is below the minimum of two, and a seventh
// value is past the six fields.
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

// Each way of writing a field: left out when absent, read but never written,
// derived from the record, and lists and maps of records.
struct Rules {
  std::string id;
  std::optional<std::string> note;
  std::optional<std::string> hidden;
  std::vector<Inner> inners;
  std::map<std::string, Inner> by_name;

  // Only the derived "hasNote" key uses this; its value is written but never read back.
  bool has_note() const { return note.has_value(); }
};
// Table order is key order on write: id, hasNote, note, then the containers, with hidden skipped
// wherever it stands.
inline const record::Table kRulesTable{
    "Rules",
    record::required("id", &Rules::id),
    record::derived("hasNote", &Rules::has_note),
    record::optional("note", &Rules::note).left_out_when_absent(),
    record::optional("hidden", &Rules::hidden).never_written(),
    record::optional("inners", &Rules::inners),
    record::optional("byName", &Rules::by_name)};
Result<void> read_value(const record::Value& v, Rules& out) { return kRulesTable.read(v, out); }
nlohmann::ordered_json to_json(const Rules& in) { return kRulesTable.write(in); }

// Only written: an enumeration through its own `to_json`, and a map that
// keeps its order.
enum class Light { Red, Green };
// Every value other than Red writes as "green".
nlohmann::ordered_json to_json(Light light) { return light == Light::Red ? "red" : "green"; }
struct Signal {
  Light light = Light::Red;
  std::vector<Light> lights;
  std::optional<Light> spare;
  // Unlike std::map, entries stay in the order they were set, so b is written before a.
  record::OrderedMap<Inner> in_order;
};
inline const record::Table kSignalTable{
    "Signal",
    record::required("light", &Signal::light),
    record::optional("lights", &Signal::lights),
    record::optional("spare", &Signal::spare),
    record::optional("inOrder", &Signal::in_order)};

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
  // Rank 1.0 fails though its value is whole, and the ["a"] fault names all six fields though two
  // suffice; ["a",null] is the shortest accepted array.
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
  // The camel-case key shellPath fills shell_path; members whose keys are absent keep their
  // initial values.
  auto r = record::read_json<Outer>(R"({"id":"a","shellPath":true,"tags":["x"],"inner":{"name":"n"}})");
  ASSERT_TRUE(outcome_is(r, nullptr));
  EXPECT_EQ(r->id, "a");
  EXPECT_TRUE(r->shell_path);
  EXPECT_EQ(r->tags, std::vector<std::string>{"x"});
  EXPECT_EQ(r->rank, 3u);  // left out: the default
  EXPECT_EQ(r->label, std::nullopt);
  ASSERT_TRUE(r->inner.has_value());
  EXPECT_EQ(r->inner->name, "n");

  // Five values for six fields: the missing trailing inner stays empty, since the array meets the
  // minimum of two.
  auto array = record::read_json<Outer>(R"(["b","L",["t"],false,9])");
  ASSERT_TRUE(outcome_is(array, nullptr));
  EXPECT_EQ(array->label, "L");
  EXPECT_EQ(array->rank, 9u);
}

TEST(RecordTable, WriterUsesTableOrderNullForEmptyOptionalsAndNestedWriters) {
  Outer o;
  o.id = "a";
  o.tags = {"x", "y"};
  // Every field is written, in table order, with empty optionals as null and defaults as their
  // values.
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
  // Text from to_json reads back with read_json into the same member values.
  auto back = record::read_json<Outer>(record::dump(sample_table::to_json(o)));
  ASSERT_TRUE(outcome_is(back, nullptr));
  EXPECT_EQ(back->id, o.id);
  EXPECT_EQ(back->label, o.label);
  EXPECT_EQ(back->shell_path, o.shell_path);
  EXPECT_EQ(back->rank, o.rank);
  EXPECT_EQ(back->inner->name, "inside");
}

TEST(RecordTable, WriterFollowsEachFieldsWritingRule) {
  using sample_table::Inner;
  using sample_table::Rules;
  Rules bare;
  bare.id = "a";
  Rules full = bare;
  full.note = "n";
  full.hidden = "h";
  full.inners = {Inner{"x"}, Inner{"y"}};
  full.by_name = {{"b", Inner{"1"}}, {"a", Inner{"2"}}};
  struct Case {
    const Rules* in;
    const char* json;
  };
  // For bare, note is left out altogether rather than written as null, hasNote is computed as
  // false, and empty containers write as [] and {}. For full, hidden stays out though set, and
  // byName comes out a before b because std::map iterates in key order.
  const Case cases[] = {
      {&bare, R"({"id":"a","hasNote":false,"inners":[],"byName":{}})"},
      {&full,
       R"({"id":"a","hasNote":true,"note":"n","inners":[{"name":"x"},{"name":"y"}],"byName":{"a":{"name":"2"},"b":{"name":"1"}}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(record::dump(sample_table::to_json(*c.in)), c.json);
  // write_value writes a bare vector of records with no table of its own.
  EXPECT_EQ(record::dump(record::write_value(full.inners)), R"([{"name":"x"},{"name":"y"}])");
}

TEST(RecordTable, ReaderReadsFieldsNeverWrittenAndSkipsDerivedOnes) {
  // A derived field takes no place in the array form.
  auto array = record::read_json<sample_table::Rules>(R"(["a","n","h"])");
  ASSERT_TRUE(outcome_is(array, nullptr));
  EXPECT_EQ(array->note, "n");
  EXPECT_EQ(array->hidden, "h");
  // Nor is its key read.
  auto object = record::read_json<sample_table::Rules>(R"({"id":"a","hasNote":"not a boolean","hidden":"h"})");
  ASSERT_TRUE(outcome_is(object, nullptr));
  EXPECT_EQ(object->hidden, "h");
  EXPECT_EQ(object->note, std::nullopt);
}

TEST(RecordTable, WriterWritesEnumerationsThroughTheirOwnWriterAndKeepsMapOrder) {
  using sample_table::Light;
  sample_table::Signal s;
  s.light = Light::Green;
  s.lights = {Light::Red, Light::Green};
  s.in_order.entries = {{"b", sample_table::Inner{"1"}}, {"a", sample_table::Inner{"2"}}};
  EXPECT_EQ(record::dump(sample_table::kSignalTable.write(s)),
            R"({"light":"green","lights":["red","green"],"spare":null,"inOrder":{"b":{"name":"1"},"a":{"name":"2"}}})");
  s.spare = Light::Red;
  // With spare set, its value is written through the enumeration overload instead of null.
  EXPECT_NE(record::dump(sample_table::kSignalTable.write(s)).find(R"("spare":"red")"), std::string::npos);
}

}  // namespace
