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
// `"***": "***"`.
//
// Whatever the list holds, credentials are masked by their form:
//   - a URL's user information: `https://user:pw@host` becomes
//     `https://user:***@host`, `https://tok@host` becomes `https://***@host`;
//   - the value of an Authorization header (any key ending in
//     "authorization", with ':' or '='): the rest of the line, or the quoted
//     text, becomes "***": `Authorization: Bearer abc` becomes
//     `Authorization: ***`;
//   - the token after the word "Bearer" and a blank: `Bearer abc` becomes
//     `Bearer ***`.
// Text around what is masked stays as it was.
std::string redact(std::string_view text, const std::vector<std::string>& words);

}  // namespace korvane_desktop::startkit
