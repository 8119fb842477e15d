// Strict reading of records from JSON and TOML, and compact JSON writing.
//
// Text is parsed into a `Value` tree that keeps every member of an object in
// text order (a repeated key stays twice) and the line and column of each
// value. Records are then read from the tree by one small function each,
// written with `Fields`:
//
//   struct PlatformCommand {
//     std::optional<std::string> macos, linux, windows;
//   };
//   Result<void> read_value(const record::Value& v, PlatformCommand& out) {
//     static const record::Shape shape{"PlatformCommand", {"macos", "linux", "windows"}};
//     return record::Fields(v, shape)
//         .optional("macos", out.macos)
//         .optional("linux", out.linux)
//         .optional("windows", out.windows)
//         .finish();
//   }
//
//   struct AgentCommandSpec {
//     std::string program;
//     std::string version_arg = "--version";  // a default is the member's initial value
//     std::map<std::string, AgentSourceSpec> sources;
//   };
//   Result<void> read_value(const record::Value& v, AgentCommandSpec& out) {
//     static const record::Shape shape{"AgentCommandSpec", {"program", "version_arg", "sources"}};
//     return record::Fields(v, shape)
//         .required("program", out.program)
//         .optional("version_arg", out.version_arg)
//         .optional("sources", out.sources)
//         .finish();
//   }
//
//   Result<AgentCommandSpec> spec = record::read_toml<AgentCommandSpec>(text);
//   Result<Config> config = record::read_json<Config>(text, {.allow_trailing = false});
//
// The rules `Fields` applies:
// - Object form: keys are compared exactly; keys the record does not declare
//   are ignored; a declared key given twice fails with "duplicate field `x`";
//   a required key that is absent fails with "missing field `x`".
// - Array form: the values stand in the order of `Shape::fields`. Values
//   missing at the end keep their defaults; reaching for a required value past
//   the end, or fewer than `Shape::min_array` values, fails with
//   "invalid length N, expected struct X with M elements". Values beyond the
//   last field are ignored, or with `reject_extra` fail with
//   "invalid length N, expected fewer elements in array".
// - Anything else fails with "invalid type: string, expected struct X".
// - Null: an absent field keeps its default. For a `std::optional<T>` field
//   null counts as absent, except for `std::optional<nlohmann::json>`, where
//   null is a present value (held as a json null). For every other type null is
//   a type error: "invalid type: null, expected a sequence".
// - Integers are strict: 1.5, 1.0 and 1e2 are floating point and never an
//   integer; a negative or too large value fails with
//   "invalid value: ..., expected u32".
// - Maps keyed by text (`std::map`, `OrderedMap`) keep the later value of a
//   repeated key.
// Every message ends with " at line L column C" when the position is known,
// and never quotes the input (keys and values may hold secrets).
//
// Writing: `dump` writes compact JSON and replaces invalid UTF-8 instead of
// throwing; `nullable` turns an optional into a value or null. Build outputs
// whose key order is specified with `nlohmann::ordered_json`.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/result.hpp"

namespace common::record {

struct Position {
  std::size_t line = 0;  // 1-based; 0 means unknown
  std::size_t column = 0;
};

struct Member;

// One parsed JSON or TOML value.
struct Value {
  enum class Kind { Null, Boolean, Integer, Float, String, Array, Object, DateTime };

  Kind kind = Kind::Null;
  bool boolean = false;
  bool negative = false;        // Integer: the sign ...
  std::uint64_t magnitude = 0;  // ... and the absolute value
  double number = 0;            // Float
  std::string text;             // String; DateTime in its TOML spelling
  std::vector<Value> items;     // Array
  std::vector<Member> members;  // Object, in text order; repeated keys kept
  Position pos;

  bool is_null() const { return kind == Kind::Null; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
  // The value of the last member with this key, or nullptr.
  const Value* find(std::string_view key) const;
};

struct Member {
  std::string key;
  Value value;
};

// "null", "boolean", "integer", "floating point", "string", "sequence",
// "map", "datetime".
std::string_view kind_name(Value::Kind kind);

// ---------------------------------------------------------------- parsing

struct JsonOptions {
  // A leading UTF-8 byte order mark is an error unless this is set (then it is
  // skipped).
  bool allow_bom = false;
  // After the value only JSON white space (space, tab, CR, LF) may follow,
  // unless this is set (then the rest of the text is not looked at).
  bool allow_trailing = false;
  // Deeper nesting fails ("recursion limit exceeded") instead of exhausting
  // the stack.
  std::size_t max_depth = 128;
};

// Parses JSON text. Invalid UTF-8 fails ("invalid UTF-8 at line L column C");
// a caller that must tell that case apart checks `unicode::is_valid_utf8`
// first.
Result<Value> parse_json(std::string_view text, const JsonOptions& options = {});
// Parses a TOML document; its root table becomes an Object.
Result<Value> parse_toml(std::string_view text);
// Converts an already parsed JSON value (no positions; its repeated keys are
// already gone). Fails only beyond `max_depth`.
Result<Value> from_json(const nlohmann::json& json, std::size_t max_depth = 128);
Result<Value> from_json(const nlohmann::ordered_json& json, std::size_t max_depth = 128);
// Back to JSON; a repeated key keeps its later value.
nlohmann::json to_json(const Value& value);
nlohmann::ordered_json to_ordered_json(const Value& value);

// ---------------------------------------------------------------- errors

// An error about `at`: "<text> at line L column C" (without the suffix when the
// position is unknown).
Error fault(const Value& at, std::string text);
// "invalid type: <kind of at>, expected <expected>".
Error type_error(const Value& at, std::string_view expected);

// ---------------------------------------------------------------- records

// How a record may be written.
struct Shape {
  std::string_view name;                // "AgentCommandSpec" ("struct AgentCommandSpec" in messages)
  std::vector<std::string_view> fields;  // field order, for the array form
  std::size_t min_array = 0;            // an array form with fewer values fails
  bool reject_extra = false;            // an array form with more values than fields fails
};

// Reads the fields of one record from an object or an array. Each call does
// nothing after the first fault; `finish` returns that fault.
class Fields {
 public:
  Fields(const Value& value, const Shape& shape);

  // A field that must be given.
  template <class T>
  Fields& required(std::string_view key, T& out) {
    if (const Value* v = lookup(key, true)) store(read_value(*v, out));
    return *this;
  }
  // A field that may be left out; `out` keeps its value (the default) then.
  template <class T>
  Fields& optional(std::string_view key, T& out) {
    if (const Value* v = lookup(key, false)) store(read_value(*v, out));
    return *this;
  }
  // A field read by `fn(const Value&) -> Result<void>`; nothing is called when
  // an optional field is absent.
  template <class F>
  Fields& with(std::string_view key, bool is_required, F&& fn) {
    if (const Value* v = lookup(key, is_required)) store(fn(*v));
    return *this;
  }
  // The raw value of a field (nullptr when absent or after a fault).
  const Value* get(std::string_view key) { return lookup(key, false); }
  // Records a fault of the caller's own (the first one wins).
  Fields& fail(Error error) {
    store(Result<void>(std::move(error)));
    return *this;
  }

  bool ok() const { return !error_.has_value(); }
  Result<void> finish() const;

 private:
  const Value* lookup(std::string_view key, bool is_required);
  void store(Result<void> r) {
    if (!r && !error_) error_ = std::move(r).error();
  }

  const Value& value_;
  const Shape& shape_;
  std::optional<Error> error_;
};

// An object read into a list that keeps the text order of its keys; a
// repeated key keeps its first place and its later value.
template <class T>
struct OrderedMap {
  std::vector<std::pair<std::string, T>> entries;

  const T* find(std::string_view key) const {
    for (const auto& [k, v] : entries)
      if (k == key) return &v;
    return nullptr;
  }
  bool empty() const { return entries.empty(); }
  std::size_t size() const { return entries.size(); }
  auto begin() const { return entries.begin(); }
  auto end() const { return entries.end(); }
  friend bool operator==(const OrderedMap&, const OrderedMap&) = default;
};

// Readers of the plain types. Records add their own `read_value` overload in
// their namespace; argument-dependent lookup finds it.
Result<void> read_value(const Value& v, std::string& out);
Result<void> read_value(const Value& v, bool& out);
Result<void> read_value(const Value& v, std::uint32_t& out);
Result<void> read_value(const Value& v, std::uint64_t& out);
Result<void> read_value(const Value& v, std::int64_t& out);
Result<void> read_value(const Value& v, double& out);
// Any value, null included.
Result<void> read_value(const Value& v, nlohmann::json& out);
Result<void> read_value(const Value& v, nlohmann::ordered_json& out);

template <class T>
inline constexpr bool is_any_json_v =
    std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>;

template <class T>
Result<void> read_value(const Value& v, std::optional<T>& out) {
  if (v.is_null() && !is_any_json_v<T>) {
    out.reset();
    return ok();
  }
  T tmp{};
  KORVANE_TRY_VOID(read_value(v, tmp));
  out = std::move(tmp);
  return ok();
}

template <class T>
Result<void> read_value(const Value& v, std::vector<T>& out) {
  if (!v.is_array()) return type_error(v, "a sequence");
  std::vector<T> tmp;
  tmp.reserve(v.items.size());
  for (const Value& item : v.items) {
    T x{};
    KORVANE_TRY_VOID(read_value(item, x));
    tmp.push_back(std::move(x));
  }
  out = std::move(tmp);
  return ok();
}

template <class T, class Compare>
Result<void> read_value(const Value& v, std::map<std::string, T, Compare>& out) {
  if (!v.is_object()) return type_error(v, "a map");
  std::map<std::string, T, Compare> tmp;
  for (const Member& m : v.members) {
    T x{};
    KORVANE_TRY_VOID(read_value(m.value, x));
    tmp.insert_or_assign(m.key, std::move(x));
  }
  out = std::move(tmp);
  return ok();
}

template <class T>
Result<void> read_value(const Value& v, OrderedMap<T>& out) {
  if (!v.is_object()) return type_error(v, "a map");
  OrderedMap<T> tmp;
  std::unordered_map<std::string_view, std::size_t> index;  // key -> its entry
  index.reserve(v.members.size());
  for (const Member& m : v.members) {
    T x{};
    KORVANE_TRY_VOID(read_value(m.value, x));
    const auto [it, added] = index.try_emplace(m.key, tmp.entries.size());
    if (added) {
      tmp.entries.emplace_back(m.key, std::move(x));
    } else {
      tmp.entries[it->second].second = std::move(x);
    }
  }
  out = std::move(tmp);
  return ok();
}

// Reads a whole value as T.
template <class T>
Result<T> read(const Value& v) {
  T out{};
  KORVANE_TRY_VOID(read_value(v, out));
  return out;
}

template <class T>
Result<T> read_json(std::string_view text, const JsonOptions& options = {}) {
  KORVANE_TRY(Value v, parse_json(text, options));
  return read<T>(v);
}

template <class T>
Result<T> read_toml(std::string_view text) {
  KORVANE_TRY(Value v, parse_toml(text));
  return read<T>(v);
}

// ---------------------------------------------------------------- writing

// Compact JSON (no white space between tokens); invalid UTF-8 in strings is
// replaced with U+FFFD instead of throwing.
std::string dump(const nlohmann::ordered_json& json);
std::string dump(const nlohmann::json& json);
// Indented JSON, same replacement.
std::string dump_pretty(const nlohmann::ordered_json& json, int indent = 2);

// The value, or null when absent.
template <class T>
nlohmann::ordered_json nullable(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace common::record
