// One table per record that drives both its strict reader and its writer, so
// that each key is written once:
//
//   const record::Table kSourceConfigTable{
//       "SourceConfig",
//       record::required("label", &SourceConfig::label),
//       record::optional("node_index", &SourceConfig::node_index)};
//
//   Result<void> read_value(const record::Value& v, SourceConfig& out) { return kSourceConfigTable.read(v, out); }
//   nlohmann::ordered_json to_json(const SourceConfig& s) { return kSourceConfigTable.write(s); }
//
// The reader is `Fields` with a `Shape` built from the table (so every rule
// described in record.hpp applies: array form in table order, duplicate and
// missing fields, null rules, strict integers); the writer puts the keys in
// table order, an empty optional as null, and a nested record through its own
// `to_json`. The JSON keys are spelled in the table rather than taken from the
// member names, because most records spell their keys differently from the
// members (camelCase keys, reserved words).
//
// A field may say how it is written:
//
//   record::optional("realpath", &AgentCandidate::realpath).left_out_when_absent()
//   record::optional("selected", &AgentDetection::selected).never_written()
//   record::derived("installed", &DesktopAppDetection::installed)
//
// The first leaves its key out when the optional is empty instead of writing
// null; the second is read but never written; the third is written from a
// const member function and never read (it takes no place in the array form).
// A value with no `to_json` of its own is written as nlohmann writes it; an
// enumeration therefore needs a `to_json` (its text), or it would be written
// as a number. Lists and maps keyed by text are written element by element.
// A record that is only written has a table all the same: `write` alone is
// used, and its fields need no reader.
//
// A reader with rules of its own (a field whose meaning depends on another, a
// key read twice, a length rule that is not the table's) stays a hand-written
// `Fields` chain.
#pragma once

#include "support/record.hpp"

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace common::record {

// How a field is written.
enum class Written {
  Always,       // an empty optional as null
  WhenPresent,  // an empty optional leaves the key out
  Never,        // read only
};

template <class R, class M>
struct TableField {
  using member_type = M;  // a function type for a derived field

  std::string_view key;
  M R::*member;
  bool is_required;
  Written written = Written::Always;

  // An empty optional leaves its key out instead of writing null.
  constexpr TableField left_out_when_absent() const {
    TableField f = *this;
    f.written = Written::WhenPresent;
    return f;
  }
  // Read, never written.
  constexpr TableField never_written() const {
    TableField f = *this;
    f.written = Written::Never;
    return f;
  }
};

template <class R, class M>
constexpr TableField<R, M> required(std::string_view key, M R::*member) {
  return {key, member, true};
}
template <class R, class M>
constexpr TableField<R, M> optional(std::string_view key, M R::*member) {
  return {key, member, false};
}
// Written from `(record.*fn)()`, never read.
template <class R, class T>
constexpr TableField<R, T() const> derived(std::string_view key, T (R::*fn)() const) {
  return {key, fn, false};
}

// The array form's length rules, as in `Shape`.
struct ArrayRules {
  std::size_t min_array = 0;
  bool reject_extra = false;
};

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_list : std::false_type {};
template <class T, class A>
struct is_list<std::vector<T, A>> : std::true_type {};

template <class T>
struct is_text_map : std::false_type {};
template <class T, class C, class A>
struct is_text_map<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct is_text_map<OrderedMap<T>> : std::true_type {};

template <class T>
nlohmann::ordered_json write_field(const T& value);

template <class T>
nlohmann::ordered_json write_field_value(const T& value) {
  if constexpr (is_list<T>::value) {
    nlohmann::ordered_json j = nlohmann::ordered_json::array();
    for (const typename T::value_type& item : value) j.push_back(write_field(item));
    return j;
  } else if constexpr (is_text_map<T>::value) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const auto& [key, item] : value) j[key] = write_field(item);
    return j;
  } else if constexpr (requires { { to_json(value) } -> std::convertible_to<nlohmann::ordered_json>; }) {
    return to_json(value);  // a nested record's own writer, found by argument-dependent lookup
  } else {
    return nlohmann::ordered_json(value);
  }
}

template <class T>
nlohmann::ordered_json write_field(const T& value) {
  if constexpr (is_optional<T>::value) {
    return value ? write_field_value(*value) : nlohmann::ordered_json(nullptr);
  } else {
    return write_field_value(value);
  }
}

}  // namespace detail

// Any value a table can write, written the same way (a list of records, for
// instance).
template <class T>
nlohmann::ordered_json write_value(const T& value) {
  return detail::write_field(value);
}

// Deduced from its fields: `record::Table table{"Name", record::required(...), ...}`.
template <class R, class... M>
class Table {
 public:
  explicit Table(std::string_view name, TableField<R, M>... fields) : Table(name, ArrayRules{}, fields...) {}
  Table(std::string_view name, ArrayRules rules, TableField<R, M>... fields)
      : shape_{name, read_keys(fields...), rules.min_array, rules.reject_extra}, fields_(fields...) {}

  const Shape& shape() const { return shape_; }

  // Reads `out` from an object or an array, field by field in table order;
  // fields left out keep their values.
  Result<void> read(const Value& v, R& out) const {
    Fields f(v, shape_);
    std::apply([&](const auto&... field) { (take_field(f, field, out), ...); }, fields_);
    return f.finish();
  }

  // The written fields, in table order. Only tables whose fields can all be
  // written (plain values, optionals, lists and maps of them, values with a
  // `to_json`) use it.
  nlohmann::ordered_json write(const R& in) const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    std::apply([&](const auto&... field) { (put_field(j, field, in), ...); }, fields_);
    return j;
  }

 private:
  static std::vector<std::string_view> read_keys(const TableField<R, M>&... fields) {
    std::vector<std::string_view> keys;
    ((std::is_function_v<M> ? void() : keys.push_back(fields.key)), ...);
    return keys;
  }

  template <class F>
  static void take_field(Fields& f, const F& field, R& out) {
    if constexpr (!std::is_function_v<typename F::member_type>) {
      if (field.is_required) {
        f.required(field.key, out.*field.member);
      } else {
        f.optional(field.key, out.*field.member);
      }
    }
  }

  template <class F>
  static void put_field(nlohmann::ordered_json& j, const F& field, const R& in) {
    if constexpr (std::is_function_v<typename F::member_type>) {
      j[std::string(field.key)] = detail::write_field((in.*field.member)());
    } else {
      const auto& value = in.*field.member;
      if (field.written == Written::Never) return;
      if constexpr (detail::is_optional<std::remove_cvref_t<decltype(value)>>::value) {
        if (field.written == Written::WhenPresent && !value) return;
      }
      j[std::string(field.key)] = detail::write_field(value);
    }
  }

  Shape shape_;
  std::tuple<TableField<R, M>...> fields_;
};

template <class R, class... M>
Table(std::string_view, TableField<R, M>...) -> Table<R, M...>;
template <class R, class... M>
Table(std::string_view, ArrayRules, TableField<R, M>...) -> Table<R, M...>;

}  // namespace common::record
