/*
 * Parses JSON and TOML text into the position-carrying Value tree, converts between that tree and
 * nlohmann JSON values, and implements the Fields checks and the plain-type readers. JSON goes
 * through nlohmann's SAX interface. CountingIterator feeds it the bytes and keeps a counter of how
 * many were consumed. TreeBuilder reads that shared counter on every event, both to stamp
 * positions through LineCounter and to say where an error lies. TOML goes through toml++, and its
 * keys are put back into text order. Fields checks a record's overall form once, when it is built;
 * each later lookup either hands out a value or stores the first fault, which finish returns.
 */
#include "support/record.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <iterator>
#include <limits>
#include <sstream>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include <toml++/toml.h>

#include "support/unicode.hpp"

namespace common::record {
namespace {

// Line and column (1-based, in bytes) of a byte offset, computed forward from
// the last offset asked for, so a whole parse costs one pass over the text.
class LineCounter {
 public:
  explicit LineCounter(std::string_view text) : text_(text) {}
  Position at(std::size_t offset) {
    offset = std::min(offset, text_.size());
    if (offset < done_) reset();
    for (; done_ < offset; ++done_) {
      if (text_[done_] == '\n') {
        ++line_;
        line_start_ = done_ + 1;
      }
    }
    return {line_, offset - line_start_ + 1};
  }

 private:
  void reset() { done_ = 0, line_ = 1, line_start_ = 0; }
  std::string_view text_;
  std::size_t done_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
};

std::string where(const Position& pos) {
  if (pos.line == 0) return {};
  return " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
}

// Input iterator over the text that tells how many bytes the JSON lexer has
// taken so far.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* p, const char* base, std::size_t* taken) : p_(p), base_(base), taken_(taken) {}
  reference operator*() const { return *p_; }
  // After each step the shared counter holds the offset of the next byte to be read; TreeBuilder
  // takes one less as the byte last consumed.
  CountingIterator& operator++() {
    ++p_;
    *taken_ = static_cast<std::size_t>(p_ - base_);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  // Only the current pointer is compared, so the lexer stops when it reaches `last`, which shares
  // the same base and counter.
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.p_ == b.p_; }
  friend bool operator!=(const CountingIterator& a, const CountingIterator& b) { return a.p_ != b.p_; }

 private:
  const char* p_;
  const char* base_;
  std::size_t* taken_;
};

// The SAX handler nlohmann calls while lexing. It builds the Value tree in place, and returning
// false from any event ends the parse. Open containers are tracked as raw pointers into their
// parents' vectors.
class TreeBuilder {
 public:
  using json = nlohmann::json;

  TreeBuilder(std::string_view text, const std::size_t* taken, std::size_t max_depth)
      : lines_(text), text_(text), taken_(taken), max_depth_(max_depth) {}

  bool null() { return scalar(Value{}); }
  bool boolean(bool b) {
    Value v;
    v.kind = Value::Kind::Boolean;
    v.boolean = b;
    return scalar(std::move(v));
  }
  bool number_integer(json::number_integer_t n) {
    Value v;
    v.kind = Value::Kind::Integer;
    v.negative = n < 0;
    // Negating n+1 instead of n keeps INT64_MIN from overflowing: -(-9223372036854775808 + 1) is
    // 9223372036854775807, and adding 1 after the cast gives magnitude 9223372036854775808.
    v.magnitude = n < 0 ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
    return scalar(std::move(v));
  }
  bool number_unsigned(json::number_unsigned_t n) {
    Value v;
    v.kind = Value::Kind::Integer;
    v.magnitude = n;
    return scalar(std::move(v));
  }
  bool number_float(json::number_float_t f, const json::string_t&) {
    Value v;
    v.kind = Value::Kind::Float;
    v.number = f;
    return scalar(std::move(v));
  }
  bool string(json::string_t& s) {
    Value v;
    v.kind = Value::Kind::String;
    v.text = std::move(s);
    return scalar(std::move(v));
  }
  // A binary value has no Value kind, so it ends the parse.
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Value::Kind::Object); }
  // Appends the member with a null value; the next value event fills it through slot(). This
  // relies on the innermost open container being this object.
  bool key(json::string_t& k) {
    stack_.back()->members.push_back(Member{std::move(k), Value{}});
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::Kind::Array); }
  bool end_array() { return close(); }
  // Keeps the first error, so one the builder set itself, such as the depth limit, is not
  // overwritten.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    if (error_) return false;
    // `position` counts the bytes read, the failing one included.
    const std::size_t offset = position == 0 ? 0 : position - 1;
    Position pos = lines_.at(offset);
    if (root_done_ && stack_.empty()) {
      // Point at the first byte after the value that is not white space.
      std::size_t at = root_end_;
      while (at < text_.size() && (text_[at] == ' ' || text_[at] == '\t' || text_[at] == '\n' || text_[at] == '\r')) ++at;
      error_ = Error("trailing characters" + where(lines_.at(at)));
    } else if (offset >= text_.size()) {
      error_ = Error("EOF while parsing a value" + where(pos));
    } else {
      error_ = Error("syntax error" + where(pos));
    }
    return false;
  }

  std::optional<Error> take_error() { return std::move(error_); }
  Value take_root() { return std::move(root_); }

 private:
  // The position of the byte the lexer took last, or offset 0 before any.
  Position here() { return lines_.at(*taken_ == 0 ? 0 : *taken_ - 1); }

  // Where the next value goes.
  Value* slot() {
    // With nothing open the value is the root; root_done_ lets parse_error tell trailing text
    // apart from an error inside the value.
    if (stack_.empty()) {
      root_done_ = true;
      return &root_;
    }
    Value* top = stack_.back();
    if (top->kind == Value::Kind::Array) {
      // In an array a new item is made; otherwise the top is an object whose member was just added
      // by key().
      top->items.emplace_back();
      return &top->items.back();
    }
    return &top->members.back().value;
  }
  bool scalar(Value v) {
    v.pos = here();
    // Example: for "12 x" the number event arrives with taken 3, since the space has already been
    // read, so root_end_ becomes 2. parse_error then skips the space and points at the 'x' (column
    // 4).
    const bool number = v.kind == Value::Kind::Integer || v.kind == Value::Kind::Float;
    *slot() = std::move(v);
    if (stack_.empty()) {
      // A number is known only once the byte after it has been read.
      root_end_ = *taken_ - (number && *taken_ > 0 ? 1 : 0);
    }
    return true;
  }
  bool close() {
    stack_.pop_back();
    // When the outermost container closes, the counter stands just past its closing bracket.
    if (stack_.empty()) root_end_ = *taken_;
    return true;
  }
  bool open(Value::Kind kind) {
    // The check comes before slot(), so a refused container adds nothing to the tree; with the
    // default 128, the 129th nested opening fails.
    if (stack_.size() >= max_depth_) {
      error_ = Error("recursion limit exceeded" + where(here()));
      return false;
    }
    Value* v = slot();
    v->kind = kind;
    v->pos = here();
    stack_.push_back(v);
    return true;
  }

  LineCounter lines_;
  std::string_view text_;
  const std::size_t* taken_;
  std::size_t max_depth_;
  Value root_;
  bool root_done_ = false;
  std::size_t root_end_ = 0;  // offset just past the root value
  std::vector<Value*> stack_;  // open containers; their parents do not grow while they are open
  std::optional<Error> error_;
};

Value from_toml_node(const toml::node& node);

// toml++ keeps 1-based lines and columns, the same convention as Position.
Position toml_pos(const toml::source_region& region) {
  return {static_cast<std::size_t>(region.begin.line), static_cast<std::size_t>(region.begin.column)};
}

Value from_toml_table(const toml::table& table) {
  Value out;
  out.kind = Value::Kind::Object;
  out.pos = toml_pos(table.source());
  struct Entry {
    Position pos;
    const toml::key* key;
    const toml::node* node;
  };
  std::vector<Entry> entries;
  entries.reserve(table.size());
  // Each key is stamped with where it stands in the text; the stable sort orders by line, then
  // column. Example: "b" at 1:1 and "a" at 2:1 come out b, a, although toml++ iterates a, b.
  for (auto&& [k, v] : table) entries.push_back({toml_pos(k.source()), &k, &v});
  // toml++ keeps keys sorted; put them back into text order.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.pos.line != b.pos.line ? a.pos.line < b.pos.line : a.pos.column < b.pos.column;
  });
  out.members.reserve(entries.size());
  for (const Entry& e : entries) out.members.push_back(Member{std::string(e.key->str()), from_toml_node(*e.node)});
  return out;
}

// A table returns through from_toml_table, which sets its own position.
Value from_toml_node(const toml::node& node) {
  Value out;
  out.pos = toml_pos(node.source());
  switch (node.type()) {
    case toml::node_type::table:
      return from_toml_table(*node.as_table());
    case toml::node_type::array: {
      out.kind = Value::Kind::Array;
      const toml::array& arr = *node.as_array();
      out.items.reserve(arr.size());
      for (const toml::node& item : arr) out.items.push_back(from_toml_node(item));
      return out;
    }
    case toml::node_type::string:
      out.kind = Value::Kind::String;
      out.text = node.as_string()->get();
      return out;
    case toml::node_type::integer: {
      const std::int64_t n = node.as_integer()->get();
      out.kind = Value::Kind::Integer;
      out.negative = n < 0;
      out.magnitude = n < 0 ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
      return out;
    }
    case toml::node_type::floating_point:
      out.kind = Value::Kind::Float;
      out.number = node.as_floating_point()->get();
      return out;
    case toml::node_type::boolean:
      out.kind = Value::Kind::Boolean;
      out.boolean = node.as_boolean()->get();
      return out;
    // Node types not listed above are written with toml++'s own output spelling and kept as
    // DateTime text.
    default: {
      out.kind = Value::Kind::DateTime;
      std::ostringstream s;
      node.visit([&s](const auto& n) { s << n; });
      out.text = s.str();
      return out;
    }
  }
}

// No positions are set here. Scalars return before the depth test, so depth_left counts only
// containers. Example: with max_depth 1, an outer array converts, a number inside it converts, and
// an array inside it fails.
template <class Json>
Result<Value> convert_json(const Json& j, std::size_t depth_left) {
  Value out;
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    // A discarded value becomes Null like null itself.
    case nlohmann::json::value_t::discarded:
      return out;
    case nlohmann::json::value_t::boolean:
      out.kind = Value::Kind::Boolean;
      out.boolean = j.template get<bool>();
      return out;
    case nlohmann::json::value_t::number_integer: {
      const auto n = j.template get<std::int64_t>();
      out.kind = Value::Kind::Integer;
      out.negative = n < 0;
      out.magnitude = n < 0 ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
      return out;
    }
    case nlohmann::json::value_t::number_unsigned:
      out.kind = Value::Kind::Integer;
      out.magnitude = j.template get<std::uint64_t>();
      return out;
    case nlohmann::json::value_t::number_float:
      out.kind = Value::Kind::Float;
      out.number = j.template get<double>();
      return out;
    case nlohmann::json::value_t::string:
      out.kind = Value::Kind::String;
      out.text = j.template get_ref<const std::string&>();
      return out;
    case nlohmann::json::value_t::binary:
      return Error("invalid type: binary data, expected a JSON value");
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      break;
  }
  // Only arrays and objects reach this point.
  if (depth_left == 0) return Error("recursion limit exceeded");
  if (j.is_array()) {
    out.kind = Value::Kind::Array;
    out.items.reserve(j.size());
    for (const auto& item : j) {
      KORVANE_TRY(Value v, convert_json(item, depth_left - 1));
      out.items.push_back(std::move(v));
    }
  } else {
    out.kind = Value::Kind::Object;
    out.members.reserve(j.size());
    for (auto it = j.begin(); it != j.end(); ++it) {
      KORVANE_TRY(Value v, convert_json(it.value(), depth_left - 1));
      out.members.push_back(Member{it.key(), std::move(v)});
    }
  }
  return out;
}

template <class Json>
void fill_object(Json& out, const std::vector<Member>& members);

template <class Json>
Json convert_value(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null:
      return Json(nullptr);
    case Value::Kind::Boolean:
      return Json(v.boolean);
    case Value::Kind::Integer:
      if (!v.negative) return Json(v.magnitude);
      // Rebuilding as -(m-1)-1 keeps magnitude 2^63 from overflowing, which gives INT64_MIN.
      return Json(static_cast<std::int64_t>(-static_cast<std::int64_t>(v.magnitude - 1) - 1));
    case Value::Kind::Float:
      return Json(v.number);
    case Value::Kind::String:
    case Value::Kind::DateTime:
      return Json(v.text);
    case Value::Kind::Array: {
      Json out = Json::array();
      for (const Value& item : v.items) out.push_back(convert_value<Json>(item));
      return out;
    }
    case Value::Kind::Object: {
      Json out = Json::object();
      fill_object(out, v.members);
      return out;
    }
  }
  return Json(nullptr);
}

template <class Json>
void fill_object(Json& out, const std::vector<Member>& members) {
  if constexpr (std::is_same_v<Json, nlohmann::ordered_json>) {
    // The ordered object finds a key by walking all of them, so it is filled
    // directly: each key once, in the place of its first member, with the
    // value of its last one.
    std::unordered_map<std::string_view, std::size_t> last;
    // Example: members a=1, b=2, a=3 give last {a:2, b:1}; the object is then a=3, followed by
    // b=2.
    last.reserve(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) last[members[i].key] = i;
    auto& object = out.template get_ref<nlohmann::ordered_json::object_t&>();
    using Entries = nlohmann::ordered_json::object_t::Container;
    // nlohmann's ordered_map derives from a vector of pairs, so emplacing on that vector skips its
    // per-key search; the map above has already made each key unique.
    auto& entries = static_cast<Entries&>(object);
    entries.reserve(last.size());
    // A marker that no member index can equal; it records that a key is already placed.
    constexpr std::size_t kPlaced = static_cast<std::size_t>(-1);
    for (const Member& m : members) {
      // find always succeeds, since every key was put in `last` above.
      std::size_t& at = last.find(m.key)->second;
      if (at == kPlaced) continue;
      entries.emplace_back(m.key, convert_value<Json>(members[at].value));
      at = kPlaced;
    }
  } else {
    for (const Member& m : members) out[m.key] = convert_value<Json>(m.value);
  }
}

std::string invalid_length(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

// The checks go in order: kind, then sign, then range. A negative number always has a nonzero
// magnitude, so zero is never rejected as negative.
Result<void> read_unsigned(const Value& v, std::uint64_t max, std::string_view name, std::uint64_t& out) {
  if (v.kind != Value::Kind::Integer) return type_error(v, name);
  if (v.negative) return fault(v, "invalid value: negative integer, expected " + std::string(name));
  if (v.magnitude > max) return fault(v, "invalid value: integer out of range, expected " + std::string(name));
  out = v.magnitude;
  return ok();
}

}  // namespace

// Searches from the end, so of repeated keys the later value wins, as in to_json.
const Value* Value::find(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->key == key) return &it->value;
  return nullptr;
}

std::string_view kind_name(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Boolean: return "boolean";
    case Value::Kind::Integer: return "integer";
    case Value::Kind::Float: return "floating point";
    case Value::Kind::String: return "string";
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
    case Value::Kind::DateTime: return "datetime";
  }
  return "value";
}

Error fault(const Value& at, std::string text) { return Error(std::move(text) + where(at.pos)); }

Error type_error(const Value& at, std::string_view expected) {
  return fault(at, "invalid type: " + std::string(kind_name(at.kind)) + ", expected " + std::string(expected));
}

Result<Value> parse_json(std::string_view text, const JsonOptions& options) {
  // A skipped mark is removed from the text, so later positions count from the byte after it.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
    if (!options.allow_bom) return Error("unexpected byte order mark at line 1 column 1");
    text.remove_prefix(3);
  }
  // UTF-8 is checked before lexing, and the failure points at the first invalid byte.
  if (auto bad = unicode::first_invalid_utf8(text)) {
    LineCounter lines(text);
    return Error("invalid UTF-8" + where(lines.at(*bad)));
  }
  std::size_t taken = 0;
  TreeBuilder builder(text, &taken, options.max_depth);
  CountingIterator first(text.data(), text.data(), &taken);
  CountingIterator last(text.data() + text.size(), text.data(), &taken);
  bool ok_parse = false;
  try {
    // In non-strict mode the lexer stops after the first value and leaves the rest unread. A
    // thrown exception is treated like a failed parse.
    ok_parse = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                         /*strict=*/!options.allow_trailing);
  } catch (const std::exception&) {
    ok_parse = false;
  }
  // The builder's message carries a position, so it is preferred over the generic one below.
  if (auto err = builder.take_error()) return std::move(*err);
  if (!ok_parse) return Error("syntax error");
  // The lexer takes a NUL byte for the end of the text. Once the value has
  // been read whole, one can only stand after it, past white space.
  if (!options.allow_trailing) {
    if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
      LineCounter lines(text);
      return Error("trailing characters" + where(lines.at(nul)));
    }
  }
  return builder.take_root();
}

Result<Value> parse_toml(std::string_view text) {
  try {
    // Errors arrive as exceptions; the root table becomes an Object.
    toml::table table = toml::parse(text);
    return from_toml_table(table);
  } catch (const toml::parse_error& e) {
    // The parser's own description may quote the text; only the place is kept.
    return Error("invalid TOML" + where(toml_pos(e.source())));
  } catch (const std::exception&) {
    return Error("invalid TOML");
  }
}

Result<Value> from_json(const nlohmann::json& json, std::size_t max_depth) { return convert_json(json, max_depth); }
Result<Value> from_json(const nlohmann::ordered_json& json, std::size_t max_depth) {
  return convert_json(json, max_depth);
}

nlohmann::json to_json(const Value& value) { return convert_value<nlohmann::json>(value); }
nlohmann::ordered_json to_ordered_json(const Value& value) { return convert_value<nlohmann::ordered_json>(value); }

// ---------------------------------------------------------------- Fields

Fields::Fields(const Value& value, const Shape& shape) : value_(value), shape_(shape) {
  // Messages name the record as "struct X". Only the form is checked here; field values are read
  // later by lookup.
  const std::string record = "struct " + std::string(shape.name);
  if (value.is_object()) {
    // A declared key given twice is a fault; undeclared keys are not looked at.
    std::vector<bool> seen(shape.fields.size(), false);
    for (const Member& m : value.members) {
      auto it = std::find(shape.fields.begin(), shape.fields.end(), m.key);
      if (it == shape.fields.end()) continue;
      auto idx = static_cast<std::size_t>(it - shape.fields.begin());
      if (seen[idx]) {
        error_ = fault(m.value, "duplicate field `" + m.key + "`");
        return;
      }
      seen[idx] = true;
    }
  } else if (value.is_array()) {
    // Example: with fields {a, b} and reject_extra set, [1, 2, 3] fails with "invalid length 3,
    // expected fewer elements in array".
    const std::size_t n = value.items.size();
    if (n < shape.min_array) {
      error_ = fault(value, invalid_length(n, record + " with " + std::to_string(shape.fields.size()) + " elements"));
    } else if (shape.reject_extra && n > shape.fields.size()) {
      error_ = fault(value, invalid_length(n, "fewer elements in array"));
    }
  } else {
    error_ = type_error(value, record);
  }
}

// After a fault every lookup returns nullptr, so the chained reads that follow do nothing.
const Value* Fields::lookup(std::string_view key, bool is_required) {
  if (error_) return nullptr;
  auto it = std::find(shape_.fields.begin(), shape_.fields.end(), key);
  if (it == shape_.fields.end()) {
    // A reader asking for a field its shape does not list: a fault in the reader.
    error_ = Error("field `" + std::string(key) + "` is not declared in struct " + std::string(shape_.name));
    return nullptr;
  }
  // The first member with the key is taken; the constructor has already failed on a repeated
  // declared key.
  if (value_.is_object()) {
    for (const Member& m : value_.members)
      if (m.key == key) return &m.value;
    if (is_required) error_ = fault(value_, "missing field `" + std::string(key) + "`");
    return nullptr;
  }
  // Array form: the field's place in Shape::fields is its index. Example: with fields {program,
  // version_arg, sources} and ["x"], version_arg at index 1 is absent and keeps its default, while
  // a required read there fails with "invalid length 1, expected struct X with 3 elements".
  const auto idx = static_cast<std::size_t>(it - shape_.fields.begin());
  if (idx < value_.items.size()) return &value_.items[idx];
  if (is_required) {
    error_ = fault(value_, invalid_length(value_.items.size(), "struct " + std::string(shape_.name) + " with " +
                                                                   std::to_string(shape_.fields.size()) +
                                                                   " elements"));
  }
  return nullptr;
}

Result<void> Fields::finish() const {
  if (error_) return *error_;
  return common::ok();
}

// ---------------------------------------------------------------- plain types

Result<void> read_value(const Value& v, std::string& out) {
  if (v.kind != Value::Kind::String) return type_error(v, "a string");
  out = v.text;
  return ok();
}

Result<void> read_value(const Value& v, bool& out) {
  if (v.kind != Value::Kind::Boolean) return type_error(v, "a boolean");
  out = v.boolean;
  return ok();
}

// Bounded as unsigned first, then narrowed: 4294967296 fails as out of range.
Result<void> read_value(const Value& v, std::uint32_t& out) {
  std::uint64_t n = 0;
  KORVANE_TRY_VOID(read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32", n));
  out = static_cast<std::uint32_t>(n);
  return ok();
}

Result<void> read_value(const Value& v, std::uint64_t& out) {
  return read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64", out);
}

// A negative value may reach magnitude 2^63: magnitude 9223372036854775808 gives -(2^63-1)-1,
// which is INT64_MIN.
Result<void> read_value(const Value& v, std::int64_t& out) {
  if (v.kind != Value::Kind::Integer) return type_error(v, "i64");
  constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!v.negative) {
    if (v.magnitude > kMaxPositive) return fault(v, "invalid value: integer out of range, expected i64");
    out = static_cast<std::int64_t>(v.magnitude);
  } else {
    if (v.magnitude > kMaxPositive + 1) return fault(v, "invalid value: integer out of range, expected i64");
    out = -static_cast<std::int64_t>(v.magnitude - 1) - 1;
  }
  return ok();
}

// Integers are accepted here; magnitudes above 2^53 round to the nearest double.
Result<void> read_value(const Value& v, double& out) {
  if (v.kind == Value::Kind::Float) {
    out = v.number;
  } else if (v.kind == Value::Kind::Integer) {
    out = v.negative ? -static_cast<double>(v.magnitude) : static_cast<double>(v.magnitude);
  } else {
    return type_error(v, "f64");
  }
  return ok();
}

Result<void> read_value(const Value& v, nlohmann::json& out) {
  out = to_json(v);
  return ok();
}

Result<void> read_value(const Value& v, nlohmann::ordered_json& out) {
  out = to_ordered_json(v);
  return ok();
}

// ---------------------------------------------------------------- writing

std::string dump(const nlohmann::ordered_json& json) {
  // An indent of -1 writes no newlines or spaces, and ensure_ascii false leaves non-ASCII text
  // unescaped as UTF-8.
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string dump(const nlohmann::json& json) {
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_pretty(const nlohmann::ordered_json& json, int indent) {
  return json.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace common::record
