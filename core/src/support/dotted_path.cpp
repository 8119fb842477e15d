/*
 * Walks a dotted path one piece at a time through a record::Value tree or an nlohmann::json tree.
 * A single template does the walk, and a member lookup overloaded per type does each step.
 */
#include "support/dotted_path.hpp"

#include <cstddef>
#include <string>

namespace common {

namespace {

const record::Value* member(const record::Value& object, std::string_view key) { return object.find(key); }

const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

template <class Json>
const Json* walk(const Json& root, std::string_view path) {
  const Json* current = &root;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = path.find('.', start);
    const std::string_view piece =
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Checked before each lookup, so a step into an array, string or number gives nullptr; for
    // example, "a.b" on {"a":1} ends here at piece b.
    if (!current->is_object()) return nullptr;
    current = member(*current, piece);
    if (current == nullptr || dot == std::string_view::npos) return current;
    start = dot + 1;
  }
}

}  // namespace

const record::Value* find_dotted(const record::Value& root, std::string_view path) { return walk(root, path); }

const nlohmann::json* find_dotted(const nlohmann::json& root, std::string_view path) { return walk(root, path); }

}  // namespace common
