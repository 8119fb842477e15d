// The value at a dotted path in a JSON document ("startkit.source"): each
// piece, taken literally, must name a member of an object, so a path never
// reaches into an array and a piece may be empty ("a..b").
//
//   const record::Value* source = find_dotted(settings, "startkit.source");
#pragma once

#include "support/record.hpp"

#include <nlohmann/json.hpp>

#include <string_view>

namespace common {

// Nothing when a piece is missing or the value before it is no object.
const record::Value* find_dotted(const record::Value& root, std::string_view path);
const nlohmann::json* find_dotted(const nlohmann::json& root, std::string_view path);

}  // namespace common
