#include "agent_detection/path_listing.hpp"

#include <filesystem>
#include <system_error>

namespace korvane_embedded {
std::string_view unix_path_listing_script();
}

namespace common::agent_detection {

std::string posix_shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string unix_path_listing_script(std::string_view program) {
  std::string_view body = korvane_embedded::unix_path_listing_script();
  if (body.ends_with('\n')) body.remove_suffix(1);  // the script's last line has no line feed
  return "name=" + posix_shell_quote(program) + std::string(body);
}

std::vector<std::string> path_listing_hits(const std::vector<std::string>& lines, std::string_view program) {
  const std::string suffix = "/" + std::string(program);
  std::vector<std::string> hits;
  for (const auto& line : lines) {
    if (!line.starts_with('/') || !line.ends_with(suffix)) continue;
    std::error_code ec;
    const auto status = std::filesystem::status(line, ec);
    if (ec || !std::filesystem::exists(status) || std::filesystem::is_directory(status)) continue;
    hits.push_back(line);
  }
  return hits;
}

}  // namespace common::agent_detection
