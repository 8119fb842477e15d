// Masking secrets in text that scripts and npm print before it reaches a
// report, an event or a log line. Values are masked, never words: a text
// that merely names a secret ("Incorrect or missing password.", "npm token
// create", ".../access-tokens") stays as it is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvane_desktop::startkit {

// Replaces the secret values in `text` with "***"; everything else, the keys
// included, stays as it was.
//
// A key is a run of identifier characters (letters, digits, '_', '-', '.')
// that holds one of `keys` (ASCII letters compared without regard to case;
// empty keys are skipped), or ends in "_authToken" or "_auth" (npm's
// credentials). Its value is what follows
//
//   key [closing quote] [blanks] ('=' | ':') [blanks] value
//
// either a quoted text ("..." or '...', backslash escapes honoured; its
// contents become "***", the quotes stay) or a run of characters up to a
// blank, a line end or one of , ; & " ' ) ] } < >.  For example
// `NPM_TOKEN=abc def` becomes `NPM_TOKEN=*** def` and `"api_key": "k"`
// becomes `"api_key": "***"`.
//
// Whatever `keys` holds, credentials are masked by their form:
//   - a URL's user information: `https://user:pw@host` becomes
//     `https://user:***@host`, `https://tok@host` becomes `https://***@host`;
//   - the value of an Authorization header (any key ending in
//     "authorization", with ':' or '='): the rest of the line, or the quoted
//     text, becomes "***": `Authorization: Bearer abc` becomes
//     `Authorization: ***`;
//   - the token after the word "Bearer" and a blank: `Bearer abc` becomes
//     `Bearer ***`.
std::string redact(std::string_view text, const std::vector<std::string>& keys);

}  // namespace korvane_desktop::startkit
