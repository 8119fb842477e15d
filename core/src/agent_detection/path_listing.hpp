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

// The lines of the listing that are PATH hits: only lines shaped like the
// script's own output, a path ending in "/" and the program's name. Anything
// else the login shell prints (banners, messages from start-up files) is
// dropped.
std::vector<std::string> path_listing_hits(const std::vector<std::string>& lines, std::string_view program);

}  // namespace common::agent_detection
