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

// The PATH hits in what the listing printed. The script prints a NUL before
// its first path and one after each path, so a folder name may hold any
// byte but NUL (line feeds, bytes that are no UTF-8) and its path is taken as
// it is. Only the NUL-ended pieces after the first NUL count: what start-up
// files print before the script runs, or after it, never joins a path. A
// piece counts only when it is an absolute path ending in "/" and the
// program's name that names a regular file that may be run (links
// followed): no directory, FIFO or device. Anything else is dropped: banners
// and tips from start-up files, even when they name a real path, and the
// "./<program>" or "dir/<program>" pieces of empty and relative PATH
// entries, which name folders relative to this program's working directory
// rather than anything the user's shell runs.
std::vector<std::string> path_listing_hits(std::string_view listing, std::string_view program);

}  // namespace common::agent_detection
