#include "startkit/script_output.hpp"

#include "support/record.hpp"

#include <vector>

namespace korvane_desktop::startkit {

namespace record = common::record;

common::Result<void> read_value(const record::Value& v, ScriptOutput& out) {
  static const record::Shape shape{"ScriptOutput",
                                   {"status", "version", "latest_version", "path", "message", "actions",
                                    "manual_command", "manual_url"}};
  if (!v.is_object()) return record::type_error(v, "struct ScriptOutput");
  return record::Fields(v, shape)
      .required("status", out.status)
      .optional("version", out.version)
      .optional("latest_version", out.latest_version)
      .optional("path", out.path)
      .optional("message", out.message)
      .optional("actions", out.actions)
      .optional("manual_command", out.manual_command)
      .optional("manual_url", out.manual_url)
      .finish();
}

namespace {

bool is_leading_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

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
    if (i < it->size() && (*it)[i] == '{') return *it;
  }
  return std::nullopt;
}

common::Result<ScriptOutput> parse_script_output(std::string_view line) {
  return record::read_json<ScriptOutput>(line);
}

}  // namespace korvane_desktop::startkit
