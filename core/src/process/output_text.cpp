#include "process/output_text.hpp"

#include "support/unicode.hpp"

namespace common::process {

namespace {

// Calls `take` with each line as output_text_lines gives it until it answers
// false.
template <class Take>
void each_output_line(std::string_view bytes, Take take) {
  const std::string text = unicode::decode_lossy(bytes);
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = unicode::trim(line);
    if (!line.empty() && !take(line)) return;
  }
}

}  // namespace

std::vector<std::string> output_text_lines(std::string_view bytes) {
  std::vector<std::string> lines;
  each_output_line(bytes, [&lines](std::string_view line) {
    lines.emplace_back(line);
    return true;
  });
  return lines;
}

std::optional<std::string> first_output_line(std::string_view bytes) {
  std::optional<std::string> first;
  each_output_line(bytes, [&first](std::string_view line) {
    first.emplace(line);
    return false;
  });
  return first;
}

}  // namespace common::process
