// The login-shell script that lists every executable copy of a program on
// the user's PATH, and the reading of what the shell prints.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace common::agent_detection {

// `text` as one literal word for a POSIX shell (single-quoted).
std::string posix_shell_quote(std::string_view text);

// "name=<quoted program>" followed by the listing script.
std::string unix_path_listing_script(std::string_view program);

// The lines of the listing that are PATH hits. A line counts only when the
// whole line is an absolute path ending in "/" and the program's name that
// names an existing entry (links followed) which is not a directory.
// Anything else the login shell prints is dropped: banners and tips from
// start-up files, even when they name a real path inside a sentence, and the
// "./<program>" or "dir/<program>" lines of empty and relative PATH entries,
// which name folders relative to this program's working directory rather
// than anything the user's shell runs.
std::vector<std::string> path_listing_hits(const std::vector<std::string>& lines, std::string_view program);

}  // namespace common::agent_detection
