// A child's output read as text: the lines a probe or a query answers with.
//
//   first_output_line("\n  /usr/local\r\n/opt\n")   -> "/usr/local"
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::process {

// Output split into lines: lossy UTF-8, split at line feeds (a carriage
// return before one dropped), each trimmed of Unicode white space, empty
// lines dropped.
std::vector<std::string> output_text_lines(std::string_view bytes);

// The first of those lines; nothing when there is none.
std::optional<std::string> first_output_line(std::string_view bytes);

}  // namespace common::process
