#include "startkit/redact.hpp"

#include <cstddef>

namespace korvane_desktop::startkit {
namespace {

constexpr std::string_view kMask = "***";

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool matches_at(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(text[at + i]) != lower(word[i])) return false;
  }
  return true;
}

bool is_identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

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

// Each rule below looks at position `at`. When it applies it appends the
// masked text to `out` and answers how many characters it took; otherwise
// it answers 0 and appends nothing.

// The user information of a URL, "scheme://user:password@host" or
// "scheme://token@host": the password, or a user part without a password,
// becomes "***". The authority ends at '/', '?', '#', a blank, a quote or a
// line end; its last '@' ends the user information.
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

// "Authorization: <value>" (also "Proxy-Authorization", '=' for ':', and a
// quoted key as in JSON): the whole value up to the line end, or the quoted
// text, becomes "***", whatever scheme it names.
std::size_t mask_authorization(std::string_view text, std::size_t at, std::string& out) {
  constexpr std::string_view kKey = "authorization";
  if (!matches_at(text, at, kKey)) return 0;
  const std::size_t end_of_key = at + kKey.size();
  if (end_of_key < text.size() && is_identifier_char(text[end_of_key])) return 0;
  const std::size_t value = value_start(text, end_of_key);
  if (value == std::string_view::npos || value >= text.size()) return 0;
  if (text[value] == '"' || text[value] == '\'') {
    const std::size_t end = quoted_end(text, value);
    if (end == value + 1) return 0;  // an empty value hides nothing
    out.append(text.substr(at, value + 1 - at));
    out += kMask;
    return end - at;  // the closing quote is copied by the main loop
  }
  std::size_t end = value;
  while (end < text.size() && !is_line_end(text[end])) ++end;
  if (end == value) return 0;
  out.append(text.substr(at, value - at));
  out += kMask;
  return end - at;
}

// "Bearer <token>" as a word of its own: the token becomes "***".
std::size_t mask_bearer(std::string_view text, std::size_t at, std::string& out) {
  constexpr std::string_view kScheme = "bearer";
  if (!matches_at(text, at, kScheme)) return 0;
  if (at > 0 && is_alnum(text[at - 1])) return 0;
  std::size_t j = at + kScheme.size();
  if (j >= text.size() || !is_blank(text[j])) return 0;
  while (j < text.size() && is_blank(text[j])) ++j;
  std::size_t end = j;
  while (end < text.size() && !ends_bare_value(text[end])) ++end;
  if (end == j) return 0;
  out.append(text.substr(at, j - at));
  out += kMask;
  return end - at;
}

// The longest listed word that starts at `at`, or 0.
std::size_t word_length_at(std::string_view text, std::size_t at, const std::vector<std::string>& words) {
  std::size_t best = 0;
  for (const auto& w : words) {
    if (!w.empty() && w.size() > best && matches_at(text, at, w)) best = w.size();
  }
  return best;
}

// A listed word, then the value after it when a separator follows.
std::size_t mask_word(std::string_view text, std::size_t at, const std::vector<std::string>& words,
                      std::string& out) {
  const std::size_t len = word_length_at(text, at, words);
  if (len == 0) return 0;
  out += kMask;
  const std::size_t i = at + len;

  // Identifier characters after the word belong to the key and stay.
  std::size_t key_end = i;
  while (key_end < text.size() && is_identifier_char(text[key_end])) ++key_end;
  const std::size_t j = value_start(text, key_end);
  if (j == std::string_view::npos || j >= text.size()) return len;  // the word alone

  if (text[j] == '"' || text[j] == '\'') {
    const std::size_t k = quoted_end(text, j);
    if (k == j + 1) return len;  // empty value: nothing to hide
    out.append(text.substr(i, j + 1 - i));
    out += kMask;
    return k - at;  // the closing quote (if any) is copied by the main loop
  }
  std::size_t k = j;
  while (k < text.size() && !ends_bare_value(text[k])) ++k;
  if (k == j) return len;
  out.append(text.substr(i, j - i));
  out += kMask;
  return k - at;
}

}  // namespace

std::string redact(std::string_view text, const std::vector<std::string>& words) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t taken = mask_url_credentials(text, i, out);
    if (taken == 0) taken = mask_authorization(text, i, out);
    if (taken == 0) taken = mask_bearer(text, i, out);
    if (taken == 0) taken = mask_word(text, i, words, out);
    if (taken == 0) {
      out += text[i];
      taken = 1;
    }
    i += taken;
  }
  return out;
}

}  // namespace korvane_desktop::startkit
