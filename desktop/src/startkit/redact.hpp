// Masking secrets in text that scripts and npm print before it reaches a
// report, an event or a log line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvane_desktop::startkit {

// Replaces every occurrence of each listed word (ASCII letters compared
// without regard to case; empty words are skipped) with "***". When the word
// is followed by a key/value separator, the value is masked too:
//
//   word [identifier chars] [closing quote] [blanks] ('=' | ':') [blanks] value
//
// where the identifier chars are letters, digits, '_', '-' and '.', and the
// value is either a quoted text ("..." or '...', backslash escapes honoured;
// its contents become "***", the quotes stay) or a run of characters up to a
// blank, a line end or one of , ; & " ' ) ] } < >.  For example
// `token=abc def` becomes `***=*** def` and `"api_key": "k"` becomes
// `"***": "***"`. Text around the word and value stays as it was.
std::string redact(std::string_view text, const std::vector<std::string>& words);

}  // namespace korvane_desktop::startkit
