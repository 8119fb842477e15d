#include "startkit/redact.hpp"

#include "support/unicode.hpp"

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

// After a key at `from`: [closing quote] [blanks] ('=' | ':') [blanks]. The
// position of the value, or npos when no separator follows.
std::size_t value_start(std::string_view text, std::size_t from) {
  std::size_t j = from;
  if (j < text.size() && (text[j] == '"' || text[j] == '\'')) ++j;
  while (j < text.size() && is_blank(text[j])) ++j;
  if (j >= text.size() || (text[j] != '=' && text[j] != ':')) return std::string_view::npos;
  ++j;
  while (j < text.size() && is_blank(text[j])) ++j;
  return j;
}

// Masks the value that opens at `value`, a quoted text or a bare one (a run
// up to a blank, a line end or a closing character; the rest of the line
// when `to_line_end`). Appends text[from, value) and the mask, and answers
// where the masked value ends (a closing quote is left to the caller), or
// npos when the value is empty and hides nothing.
std::size_t mask_value(std::string_view text, std::size_t from, std::size_t value, bool to_line_end,
                       std::string& out) {
  if (value >= text.size()) return std::string_view::npos;
  std::size_t end = value;
  if (text[value] == '"' || text[value] == '\'') {
    end = quoted_end(text, value);
    if (end == value + 1) return std::string_view::npos;
    ++value;
  } else {
    while (end < text.size() && !(to_line_end ? is_line_end(text[end]) : ends_bare_value(text[end]))) ++end;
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
// the token after "Bearer", or the value of a secret key. Appends the key,
// its separator and the mask, and answers where the masked value ends; npos
// (with nothing appended) when there is nothing to mask. `keys` are in lower
// case.
std::size_t mask_after_key(std::string_view text, std::size_t start, std::size_t end,
                           const std::vector<std::string>& keys, std::string& out) {
  const std::string key = common::unicode::ascii_lower(text.substr(start, end - start));
  if (key.ends_with("authorization")) {
    const std::size_t value = value_start(text, end);
    if (value == std::string_view::npos) return value;
    return mask_value(text, start, value, true, out);
  }
  if (key == "bearer") {
    std::size_t token = end;
    while (token < text.size() && is_blank(text[token])) ++token;
    if (token == end || token >= text.size() || text[token] == '"' || text[token] == '\'') {
      return std::string_view::npos;
    }
    return mask_value(text, start, token, false, out);
  }
  if (is_secret_key(key, keys)) {
    const std::size_t value = value_start(text, end);
    if (value == std::string_view::npos) return value;
    return mask_value(text, start, value, false, out);
  }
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
