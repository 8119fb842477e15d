/*
 * Turns a script's standard output into a ScriptOutput. answer_line splits the text into lines and
 * picks the last one that starts with "{" after leading blanks. parse_script_output hands that
 * line to record::read_json, and read_value's field table maps an object's keys onto the struct's
 * fields.
 */
#include "startkit/script_output.hpp"

#include "support/record_table.hpp"

#include <vector>

namespace korvane_desktop::startkit {

namespace record = common::record;

common::Result<void> read_value(const record::Value& v, ScriptOutput& out) {
  // Built once, on the first call, and reused after that. Only `status` must be present; the other
  // keys fill their fields only when given.
  static const record::Table table{
      "ScriptOutput",
      record::required("status", &ScriptOutput::status),
      record::optional("version", &ScriptOutput::version),
      record::optional("latest_version", &ScriptOutput::latest_version),
      record::optional("path", &ScriptOutput::path),
      record::optional("message", &ScriptOutput::message),
      record::optional("actions", &ScriptOutput::actions),
      record::optional("manual_command", &ScriptOutput::manual_command),
      record::optional("manual_url", &ScriptOutput::manual_url)};
  // An answer is an object: the array form is refused.
  if (!v.is_object()) return record::type_error(v, "struct ScriptOutput");
  return table.read(v, out);
}

namespace {

// Lines are already split on "\n", so a line feed never reaches this test.
bool is_leading_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// Example: for "log\n{"status":"ok"}\r\ndone\n" the lines are "log", the JSON line without its
// "\r", and "done". No empty last line is added, because pos reaches the end. The backward scan
// skips "done" and returns the JSON line.
std::optional<std::string_view> answer_line(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(pos));  // a final line without a line feed
      break;
    }
    std::string_view line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = nl + 1;
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::size_t i = 0;
    while (i < it->size() && is_leading_blank((*it)[i])) ++i;
    // The whole line is returned, leading blanks included. A "{" that comes after other text on
    // the line does not qualify.
    if (i < it->size() && (*it)[i] == '{') return *it;
  }
  return std::nullopt;
}

common::Result<ScriptOutput> parse_script_output(std::string_view line) {
  return record::read_json<ScriptOutput>(line);
}

}  // namespace korvane_desktop::startkit
