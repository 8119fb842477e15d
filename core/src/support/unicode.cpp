/*
 * Decodes and encodes UTF-8 one character at a time and builds text helpers on that step:
 * validation, truncation at a character boundary, lossy repair, trimming and splitting on white
 * space, display checks and lower-casing. Every walk moves forward with decode_next, which gives a
 * code point, its byte length and whether it was well formed. An ill-formed sequence counts as one
 * replacement character spanning the bytes it consumed, so each walk always advances. Case tests
 * and lower-casing handle ASCII directly and otherwise binary-search sorted tables from
 * unicode_tables.inc, while the ascii_ helpers work byte by byte and touch only A to Z.
 */
#include "support/unicode.hpp"

#include <algorithm>
#include <cstdint>

namespace common::unicode {
namespace {

// Every stride-th code point from first up to last, inclusive, lowers by adding delta;
// simple_lower needs the table sorted by first.
struct LowerRun {
  char32_t first;
  char32_t last;
  int stride;
  int delta;
};
// Inclusive bounds; in_ranges needs the table sorted by first.
struct Range {
  char32_t first;
  char32_t last;
};

#include "support/unicode_tables.inc"

// upper_bound finds the first range starting after cp, so only the range before it can hold cp:
// with [0x100,0x17F] and [0x200,0x24F], 0x150 is inside the first and 0x1A0 is outside both.
template <std::size_t N>
bool in_ranges(const Range (&table)[N], char32_t cp) {
  auto it = std::upper_bound(std::begin(table), std::end(table), cp,
                             [](char32_t c, const Range& r) { return c < r.first; });
  if (it == std::begin(table)) return false;
  --it;
  return cp <= it->last;
}

bool is_cased(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
  return in_ranges(kCased, cp);
}
bool is_case_ignorable(char32_t cp) {
  if (cp < 0x80) return cp == '\'' || cp == '.' || cp == ':' || cp == '^' || cp == '`';
  return in_ranges(kCaseIgnorable, cp);
}

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kFinalSigma = 0x03C2;
constexpr char32_t kSmallSigma = 0x03C3;

// Final_Sigma, given whether a cased letter comes before (case-ignorable
// characters skipped): no cased letter may follow.
bool no_cased_after(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    // The first character that is not case-ignorable decides; reaching the end means nothing cased
    // follows.
    Decoded d = decode_next(text, pos);
    if (!is_case_ignorable(d.cp)) return !is_cased(d.cp);
    pos += d.length;
  }
  return true;
}

bool cont(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

// Requires pos < text.size(), since s[pos] is read unchecked; leads 0x80 to 0xC1 and above 0xF4
// are rejected at once, which excludes stray continuations, overlong two-byte forms and code
// points past 0x10FFFF.
Decoded decode_next(std::string_view text, std::size_t pos) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  unsigned char b0 = s[pos];
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need = 0;
  // Narrowing the second byte rejects overlong forms after E0 and F0, surrogates after ED, and
  // values past 0x10FFFF after F4.
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kReplacement, 1, false};
  }
  std::size_t len = 1;
  for (std::size_t i = 0; i < need; ++i) {
    // On a short or bad byte the length is the bytes accepted so far, never zero, so the caller
    // resumes at the offending byte: E2 82 41 gives a replacement of length 2, then 'A'.
    if (pos + len >= n) return {kReplacement, len, false};
    unsigned char b = s[pos + len];
    if (i == 0 ? (b < lo || b > hi) : !cont(b)) return {kReplacement, len, false};
    // E2 82 AC builds 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
    ++len;
  }
  return {cp, len, true};
}

void append_utf8(std::string& out, char32_t cp) {
  // Out-of-range values and surrogates become U+FFFD, so the bytes appended are well-formed UTF-8.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Returns the byte offset of the first ill-formed sequence; ASCII bytes skip decoding.
std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    Decoded d = decode_next(text, pos);
    if (!d.valid) return pos;
    pos += d.length;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view text) { return !first_invalid_utf8(text).has_value(); }

std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const auto continuation = [&](std::size_t i) { return (byte(i) & 0xC0) == 0x80; };
  // Only a continuation byte right after the cut can mean a split character,
  // whose first byte lies at most three bytes before the cut.
  if (!continuation(max_bytes)) return text.substr(0, max_bytes);
  // back <= max_bytes keeps start from wrapping below zero; a lead whose character would pass the
  // cut is dropped: "a€" (61 E2 82 AC) cut at 2 finds E2 at 1, needs 1+3 > 2, and gives "a".
  for (std::size_t back = 1; back <= 3 && back <= max_bytes; ++back) {
    const std::size_t start = max_bytes - back;
    if (continuation(start)) continue;
    const unsigned char lead = byte(start);
    const std::size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 && lead <= 0xEF ? 3
                               : lead >= 0xC2 && lead <= 0xDF ? 2 : 1;
    return text.substr(0, start + length > max_bytes ? start : max_bytes);
  }
  // Three continuations in a row before the cut leave the cut where it is.
  return text.substr(0, max_bytes);
}

// Well-formed sequences are copied as they are and each ill-formed one becomes one U+FFFD, so the
// result may outgrow the reserved size.
std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    Decoded d = decode_next(bytes, pos);
    if (d.valid) {
      out.append(bytes.substr(pos, d.length));
    } else {
      append_utf8(out, kReplacement);
    }
    pos += d.length;
  }
  return out;
}

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Stops at the first ill-formed sequence, which is never trimmed.
std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    Decoded d = decode_next(text, pos);
    if (!d.valid || !is_white_space(d.cp)) break;
    pos += d.length;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  // Walk forward so that multi-byte characters are decoded from their start.
  std::size_t pos = 0;
  // End of the last character that is not white space; ill-formed bytes count as kept text.
  std::size_t keep = 0;
  while (pos < text.size()) {
    Decoded d = decode_next(text, pos);
    pos += d.length;
    if (!d.valid || !is_white_space(d.cp)) keep = pos;
  }
  return text.substr(0, keep);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

// Ill-formed sequences count as word characters; empty or all-space text gives no words.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < text.size()) {
    Decoded d = decode_next(text, pos);
    const bool space = d.valid && is_white_space(d.cp);
    if (space && start != std::string_view::npos) {
      words.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = pos;
    }
    pos += d.length;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

// Empty text counts as blank.
bool is_blank(std::string_view text) { return trim_start(text).empty(); }

namespace {

// Characters that change the direction of the text around them.
bool is_bidi_control(char32_t cp) {
  return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200E || cp == 0x200F ||
         cp == 0x061C;
}

// C0 controls, tab and newline included, DEL and C1 controls.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace

// Reports the first fault in text order as a phrase to follow a subject, or nullopt; the length is
// counted in code points, so "abcd" with max_chars 3 fails at 'd'.
std::optional<std::string> display_fault(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = decode_next(text, i);
    if (!d.valid) return "it is not valid UTF-8";
    if (is_control(d.cp)) return "it holds a control character";
    if (is_bidi_control(d.cp)) return "it holds a bidirectional control character";
    if (++chars > max_chars) return "it is longer than " + std::to_string(max_chars) + " characters";
    i += d.length;
  }
  return std::nullopt;
}

char32_t simple_lower(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  if (cp == 0x0130) return 'i';
  auto it = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), cp,
                             [](char32_t c, const LowerRun& r) { return c < r.first; });
  if (it == std::begin(kLowerRuns)) return cp;
  --it;
  if (cp > it->last) return cp;
  // Only first + k*stride lowers: a run from 0x100 with stride 2 and delta 1 maps 0x102 to 0x103
  // but leaves 0x101.
  if ((cp - it->first) % static_cast<char32_t>(it->stride) != 0) return cp;
  // Widened because delta may be negative.
  return static_cast<char32_t>(static_cast<std::int64_t>(cp) + it->delta);
}

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  bool cased_before = false;  // the last character that is not case-ignorable was cased
  while (pos < text.size()) {
    Decoded d = decode_next(text, pos);
    pos += d.length;
    // Read before cased_before is updated, so it describes the text before this sigma; "ΟΔΟΣ" ends
    // in ς, a lone "Σ" stays σ.
    const bool final_sigma = d.cp == kCapitalSigma && cased_before && no_cased_after(text, pos);
    if (!is_case_ignorable(d.cp)) cased_before = is_cased(d.cp);
    if (d.cp < 0x80) {
      out += static_cast<char>((d.cp >= 'A' && d.cp <= 'Z') ? d.cp + 32 : d.cp);
    } else if (d.cp == 0x0130) {
      out += 'i';
      append_utf8(out, 0x0307);
    } else if (d.cp == kCapitalSigma) {
      append_utf8(out, final_sigma ? kFinalSigma : kSmallSigma);
    } else {
      append_utf8(out, simple_lower(d.cp));
    }
  }
  return out;
}

// Bytes outside A to Z, UTF-8 ones included, pass through unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Only A to Z fold; any other bytes must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace common::unicode
