#include "startkit/redact.hpp"

#include "support/unicode.hpp"

#include <algorithm>
#include <cstddef>

namespace korvane_desktop::startkit {
namespace {

constexpr std::string_view kMask = "***";

bool is_identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_line_end(char c) { return c == '\r' || c == '\n'; }

bool ends_bare_value(char c) {
  switch (c) {
    case ' ': case '\t': case '\r': case '\n': case ',': case ';': case '&':
    case '"': case '\'': case ')': case ']': case '}': case '<': case '>':
      return true;
    default:
      return false;
  }
}

// Where a quoted value that opens at `open` ends: at its closing quote, at a
// line end or at the end of the text (backslash escapes honoured).
std::size_t quoted_end(std::string_view text, std::size_t open) {
  const char quote = text[open];
  std::size_t k = open + 1;
  while (k < text.size() && text[k] != quote && text[k] != '\n') {
    k += (text[k] == '\\' && k + 1 < text.size()) ? 2 : 1;
  }
  return k > text.size() ? text.size() : k;
}

bool starts_with_ignoring_case(std::string_view text, std::size_t at, std::string_view prefix) {
  if (text.size() - std::min(at, text.size()) < prefix.size()) return false;
  return common::unicode::ascii_lower(text.substr(at, prefix.size())) == prefix;
}

// How a key is joined to its value.
enum class Joint {
  None,
  Sign,     // '=' or ':', with blanks around it or not
  Encoded,  // "%3D", a URL-encoded '=' (the value ends at a blank or an encoded '&', "%26")
  Blanks,   // blanks alone, as in "name value"
};

struct Separator {
  Joint joint = Joint::None;
  char sign = 0;                             // '=' or ':' for Joint::Sign
  std::size_t value = std::string_view::npos;  // where the value opens
};

// After a key at `from`: [closing quote] then [blanks] ('=' | ':') [blanks],
// or "%3D", or blanks before something on the same line.
Separator separator_after(std::string_view text, std::size_t from) {
  std::size_t j = from;
  if (j < text.size() && (text[j] == '"' || text[j] == '\'')) ++j;
  if (starts_with_ignoring_case(text, j, "%3d")) return {Joint::Encoded, 0, j + 3};
  const std::size_t before_blanks = j;
  while (j < text.size() && is_blank(text[j])) ++j;
  if (j < text.size() && (text[j] == '=' || text[j] == ':')) {
    const char sign = text[j];
    ++j;
    while (j < text.size() && is_blank(text[j])) ++j;
    return {Joint::Sign, sign, j};
  }
  if (j > before_blanks && j < text.size() && !is_line_end(text[j])) return {Joint::Blanks, 0, j};
  return {};
}

// Masks the value that opens at `value`, a quoted text or a bare one (a run
// up to a blank, a line end or a closing character; the rest of the line
// when `to_line_end`; also up to an encoded '&' when `encoded`). Appends
// text[from, value) and the mask, and answers where the masked value ends
// (a closing quote is left to the caller), or npos when the value is empty
// and hides nothing.
std::size_t mask_value(std::string_view text, std::size_t from, std::size_t value, bool to_line_end,
                       std::string& out, bool encoded = false) {
  if (value >= text.size()) return std::string_view::npos;
  std::size_t end = value;
  if (text[value] == '"' || text[value] == '\'') {
    end = quoted_end(text, value);
    if (end == value + 1) return std::string_view::npos;
    ++value;
  } else {
    while (end < text.size() && !(to_line_end ? is_line_end(text[end]) : ends_bare_value(text[end])) &&
           !(encoded && starts_with_ignoring_case(text, end, "%26"))) {
      ++end;
    }
    if (end == value) return std::string_view::npos;
  }
  out.append(text.substr(from, value - from));
  out += kMask;
  return end;
}

// The user information of a URL, "scheme://user:password@host" or
// "scheme://token@host": the password, or a user part without a password,
// becomes "***". The authority ends at '/', '?', '#', a blank, a quote or a
// line end; its last '@' ends the user information. Answers how many
// characters at `at` it took, or 0 when there is no URL with credentials.
std::size_t mask_url_credentials(std::string_view text, std::size_t at, std::string& out) {
  constexpr std::string_view kSeparator = "://";
  if (text.compare(at, kSeparator.size(), kSeparator) != 0) return 0;
  const std::size_t start = at + kSeparator.size();
  std::size_t last_at = std::string_view::npos;
  for (std::size_t k = start; k < text.size(); ++k) {
    const char c = text[k];
    if (c == '/' || c == '?' || c == '#' || c == '\\' || ends_bare_value(c)) break;
    if (c == '@') last_at = k;
  }
  if (last_at == std::string_view::npos || last_at == start) return 0;
  const std::string_view userinfo = text.substr(start, last_at - start);
  out += kSeparator;
  const std::size_t colon = userinfo.find(':');
  if (colon != std::string_view::npos) out.append(userinfo.substr(0, colon + 1));
  out += kMask;
  out += '@';
  return last_at + 1 - at;
}

// A bare value of the form "user:password@host" with no scheme before it
// (proxy=user:secret@host): the password becomes "***". The value ends
// where a bare value ends, or at '/', '?' or '#'; its first ':' ends the
// user and its last '@' the password, and a host must follow. Appends
// text[from, password) and the mask and answers where the '@' is, or npos.
std::size_t mask_bare_userinfo(std::string_view text, std::size_t from, std::size_t value, std::string& out) {
  std::size_t colon = std::string_view::npos;
  std::size_t last_at = std::string_view::npos;
  std::size_t k = value;
  for (; k < text.size(); ++k) {
    const char c = text[k];
    if (c == '/' || c == '?' || c == '#' || c == '\\' || ends_bare_value(c)) break;
    if (c == ':' && colon == std::string_view::npos) colon = k;
    if (c == '@') last_at = k;
  }
  if (colon == std::string_view::npos || last_at == std::string_view::npos || last_at < colon ||
      last_at == colon + 1 || last_at + 1 >= k) {
    return std::string_view::npos;
  }
  out.append(text.substr(from, colon + 1 - from));
  out += kMask;
  return last_at;
}

// Keys that name a password in short: "pass", "passwd", and such keys as the
// last part of a longer name ("proxy_pass"). Only joined by '=' (or "%3D"):
// "Tests pass: 5" is a sentence.
bool is_short_password_key(std::string_view key) {
  for (std::string_view word : {"pass", "passwd"}) {
    if (key == word) return true;
    if (key.size() > word.size() && key.ends_with(word)) {
      const char before = key[key.size() - word.size() - 1];
      if (before == '_' || before == '-' || before == '.') return true;
    }
  }
  return false;
}

// `key` and `keys` in lower case.
bool is_secret_key(std::string_view key, const std::vector<std::string>& keys) {
  if (key.ends_with("_authtoken") || key.ends_with("_auth")) return true;
  for (const auto& k : keys) {
    if (!k.empty() && key.find(k) != std::string_view::npos) return true;
  }
  return false;
}

// The key text[start, end) and what follows it: an Authorization header's
// value (the rest of the line, or the quoted text, whatever scheme it names),
// the token after "Bearer", the value of a secret key (joined by '=' or ':',
// URL-encoded as "%3D", or, for npm's environment names "npm_config_...",
// by blanks alone), or the password in "key=user:password@host". Appends the
// key, its separator and the mask, and answers where the masked part ends;
// npos (with nothing appended) when there is nothing to mask. `keys` are in
// lower case.
std::size_t mask_after_key(std::string_view text, std::size_t start, std::size_t end,
                           const std::vector<std::string>& keys, std::string& out) {
  const std::string key = common::unicode::ascii_lower(text.substr(start, end - start));
  const Separator sep = separator_after(text, end);
  if (key.ends_with("authorization")) {
    if (sep.joint != Joint::Sign) return std::string_view::npos;
    return mask_value(text, start, sep.value, true, out);
  }
  if (key == "bearer") {
    std::size_t token = end;
    while (token < text.size() && is_blank(text[token])) ++token;
    if (token == end || token >= text.size() || text[token] == '"' || text[token] == '\'') {
      return std::string_view::npos;
    }
    return mask_value(text, start, token, false, out);
  }
  const bool short_key = is_short_password_key(key);
  if (is_secret_key(key, keys) || short_key) {
    switch (sep.joint) {
      case Joint::Sign:
        if (short_key && !is_secret_key(key, keys) && sep.sign != '=') break;
        return mask_value(text, start, sep.value, false, out);
      case Joint::Encoded:
        return mask_value(text, start, sep.value, false, out, true);
      case Joint::Blanks:
        if (!key.starts_with("npm_config_")) break;
        return mask_value(text, start, sep.value, false, out);
      case Joint::None:
        break;
    }
    return std::string_view::npos;
  }
  if (sep.joint == Joint::Sign && sep.sign == '=') return mask_bare_userinfo(text, start, sep.value, out);
  return std::string_view::npos;
}

}  // namespace

std::string redact(std::string_view text, const std::vector<std::string>& listed) {
  std::vector<std::string> keys;
  for (const auto& k : listed) keys.push_back(common::unicode::ascii_lower(k));
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (const std::size_t taken = mask_url_credentials(text, i, out)) {
      i += taken;
      continue;
    }
    if (is_identifier_char(text[i]) && (i == 0 || !is_identifier_char(text[i - 1]))) {
      std::size_t end = i;
      while (end < text.size() && is_identifier_char(text[end])) ++end;
      const std::size_t next = text.compare(end, 3, "://") == 0 ? std::string_view::npos
                                                                 : mask_after_key(text, i, end, keys, out);
      if (next == std::string_view::npos) {
        out.append(text.substr(i, end - i));
        i = end;
      } else {
        i = next;
      }
      continue;
    }
    out += text[i];
    ++i;
  }
  return out;
}

}  // namespace korvane_desktop::startkit
