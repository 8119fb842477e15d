// The answer of a Startkit script: one JSON object on the last line of its
// standard output that begins with "{".
#pragma once

#include "support/result.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane_desktop::startkit {

struct ScriptOutput {
  std::string status;
  std::optional<std::string> version;
  std::optional<std::string> latest_version;
  std::optional<std::string> path;
  std::optional<std::string> message;
  std::vector<std::string> actions;  // absent: empty; null is refused
  std::optional<std::string> manual_command;
  std::optional<std::string> manual_url;

  friend bool operator==(const ScriptOutput&, const ScriptOutput&) = default;
};

// The answer line of a script's (decoded) standard output: going from the
// last line towards the first, the first one whose text after leading blanks
// begins with "{". Lines end at "\n"; a "\r" right before it is dropped; a
// final line without a line feed counts. Nothing when no line qualifies.
std::optional<std::string_view> answer_line(std::string_view stdout_text);

// Reads one answer line: the object may have blanks around it and nothing
// else. A repeated key, a missing or non-string `status` or a value of the
// wrong type fails; keys that are not listed are ignored.
common::Result<ScriptOutput> parse_script_output(std::string_view line);

}  // namespace korvane_desktop::startkit
