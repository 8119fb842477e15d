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

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool ends_bare_value(char c) {
  switch (c) {
    case ' ': case '\t': case '\r': case '\n': case ',': case ';': case '&':
    case '"': case '\'': case ')': case ']': case '}': case '<': case '>':
      return true;
    default:
      return false;
  }
}

// The longest listed word that starts at `at`, or 0.
std::size_t word_length_at(std::string_view text, std::size_t at, const std::vector<std::string>& words) {
  std::size_t best = 0;
  for (const auto& w : words) {
    if (!w.empty() && w.size() > best && matches_at(text, at, w)) best = w.size();
  }
  return best;
}

}  // namespace

std::string redact(std::string_view text, const std::vector<std::string>& words) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t len = word_length_at(text, i, words);
    if (len == 0) {
      out += text[i++];
      continue;
    }
    out += kMask;
    i += len;

    // Look for a separator and a value after the word; copy what lies
    // between unchanged.
    std::size_t j = i;
    while (j < text.size() && is_identifier_char(text[j])) ++j;
    if (j < text.size() && (text[j] == '"' || text[j] == '\'')) ++j;
    while (j < text.size() && is_blank(text[j])) ++j;
    if (j >= text.size() || (text[j] != '=' && text[j] != ':')) continue;  // the word alone
    ++j;
    while (j < text.size() && is_blank(text[j])) ++j;
    if (j >= text.size()) continue;

    if (text[j] == '"' || text[j] == '\'') {
      const char quote = text[j];
      std::size_t k = j + 1;
      while (k < text.size() && text[k] != quote && text[k] != '\n') {
        k += (text[k] == '\\' && k + 1 < text.size()) ? 2 : 1;
      }
      if (k > text.size()) k = text.size();
      if (k == j + 1) continue;  // empty value: nothing to hide
      out.append(text.substr(i, j + 1 - i));
      out += kMask;
      i = k;  // the closing quote (if any) is copied by the main loop
    } else {
      std::size_t k = j;
      while (k < text.size() && !ends_bare_value(text[k])) ++k;
      if (k == j) continue;
      out.append(text.substr(i, j - i));
      out += kMask;
      i = k;
    }
  }
  return out;
}

}  // namespace korvane_desktop::startkit
