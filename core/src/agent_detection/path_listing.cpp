/*
 * Builds the login-shell script that prints every PATH copy of a program, and picks the real hits
 * out of what the shell prints. The script is a shell assignment of the quoted program name
 * followed by an embedded body. path_listing_hits reads only the NUL-framed pieces of the output
 * and checks each one on the file system before it counts.
 */
#include "agent_detection/path_listing.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace korvane_embedded {
std::string_view unix_path_listing_script();
}

namespace common::agent_detection {

std::string posix_shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // A quote cannot appear inside single quotes, so it closes the quoted run, adds an escaped
      // quote, and reopens. For example, it's becomes 'it'\''s'.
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

std::vector<std::string> path_listing_hits(std::string_view listing, std::string_view program) {
  const std::string suffix = "/" + std::string(program);
  std::vector<std::string> hits;
  // Anything before the first NUL is start-up file noise. With no NUL at all there are no hits.
  const std::size_t first = listing.find('\0');
  if (first == std::string_view::npos) return hits;
  std::string_view rest = listing.substr(first + 1);
  for (std::size_t end = rest.find('\0'); end != std::string_view::npos; end = rest.find('\0')) {
    const std::string piece(rest.substr(0, end));
    rest.remove_prefix(end + 1);
    // Text left after the last NUL has no closing NUL, so the loop never reads it.
    if (!piece.starts_with('/') || !piece.ends_with(suffix)) continue;
    struct stat st {};
    // stat follows links, so a link to a runnable regular file counts. access checks run
    // permission for this process.
    if (::stat(piece.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(piece.c_str(), X_OK) != 0) continue;
    hits.push_back(piece);
  }
  return hits;
}

}  // namespace common::agent_detection
