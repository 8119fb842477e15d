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
// A reader with rules of its own (a field whose meaning depends on another, a
// key read twice, a length rule that is not the table's) stays a hand-written
// `Fields` chain.
#pragma once

#include "support/record.hpp"

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace common::record {

template <class R, class M>
struct TableField {
  std::string_view key;
  M R::*member;
  bool is_required;
};

template <class R, class M>
constexpr TableField<R, M> required(std::string_view key, M R::*member) {
  return {key, member, true};
}
template <class R, class M>
constexpr TableField<R, M> optional(std::string_view key, M R::*member) {
  return {key, member, false};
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
nlohmann::ordered_json write_field(const T& value);

template <class T>
nlohmann::ordered_json write_field_value(const T& value) {
  if constexpr (requires { { to_json(value) } -> std::convertible_to<nlohmann::ordered_json>; }) {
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

// Deduced from its fields: `record::Table table{"Name", record::required(...), ...}`.
template <class R, class... M>
class Table {
 public:
  explicit Table(std::string_view name, TableField<R, M>... fields) : Table(name, ArrayRules{}, fields...) {}
  Table(std::string_view name, ArrayRules rules, TableField<R, M>... fields)
      : shape_{name, {fields.key...}, rules.min_array, rules.reject_extra}, fields_(fields...) {}

  const Shape& shape() const { return shape_; }

  // Reads `out` from an object or an array, field by field in table order;
  // fields left out keep their values.
  Result<void> read(const Value& v, R& out) const {
    Fields f(v, shape_);
    std::apply(
        [&](const auto&... field) {
          ((field.is_required ? f.required(field.key, out.*field.member) : f.optional(field.key, out.*field.member)),
           ...);
        },
        fields_);
    return f.finish();
  }

  // Every field, in table order. Only tables whose fields can all be written
  // (plain values, optionals of them, records with a `to_json`) use it.
  nlohmann::ordered_json write(const R& in) const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    std::apply([&](const auto&... field) { ((j[std::string(field.key)] = detail::write_field(in.*field.member)), ...); },
               fields_);
    return j;
  }

 private:
  Shape shape_;
  std::tuple<TableField<R, M>...> fields_;
};

template <class R, class... M>
Table(std::string_view, TableField<R, M>...) -> Table<R, M...>;
template <class R, class... M>
Table(std::string_view, ArrayRules, TableField<R, M>...) -> Table<R, M...>;

}  // namespace common::record
