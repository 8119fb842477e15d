#include "process/output_text.hpp"

#include "support/unicode.hpp"

namespace common::process {

namespace {

// Takes the next line of `rest` that output_text_lines keeps off its front;
// nothing once `rest` holds no such line.
std::optional<std::string_view> take_line(std::string_view& rest) {
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = unicode::trim(line);
    if (!line.empty()) return line;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> output_text_lines(std::string_view bytes) {
  const std::string text = unicode::decode_lossy(bytes);
  std::string_view rest = text;
  std::vector<std::string> lines;
  while (const auto line = take_line(rest)) lines.emplace_back(*line);
  return lines;
}

std::optional<std::string> first_output_line(std::string_view bytes) {
  const std::string text = unicode::decode_lossy(bytes);
  std::string_view rest = text;
  const auto line = take_line(rest);
  return line ? std::optional<std::string>(*line) : std::nullopt;
}

}  // namespace common::process
