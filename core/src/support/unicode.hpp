// Unicode helpers on UTF-8 text.
//
//   trim(" \u3000codex\n")        -> "codex"   (Unicode White_Space, not isspace)
//   to_lower("CLAUDE-APP")        -> "claude-app" (full mapping: U+212A KELVIN SIGN -> "k",
//                                                   U+0130 -> "i\u0307", final sigma)
//   ascii_lower("ÄBC")            -> "Äbc"     (only A-Z change)
//   decode_lossy(bytes)           -> valid UTF-8, each ill-formed sequence -> U+FFFD
//   is_valid_utf8(bytes)
//   display_fault(text, 64)       -> why a text from outside cannot be shown as it is, or nothing
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::unicode {

inline constexpr char32_t kReplacement = 0xFFFD;

// One step of UTF-8 decoding at `pos`. An ill-formed sequence gives
// valid = false, cp = U+FFFD and the length of its maximal subpart (at least
// one byte), so that a caller replacing it follows the Unicode recommendation.
struct Decoded {
  char32_t cp = 0;
  std::size_t length = 0;
  bool valid = false;
};
Decoded decode_next(std::string_view text, std::size_t pos);

void append_utf8(std::string& out, char32_t cp);

bool is_valid_utf8(std::string_view text);
// Byte offset of the first ill-formed sequence, or nullopt for valid text.
std::optional<std::size_t> first_invalid_utf8(std::string_view text);

// The longest start of `text` of at most `max_bytes` bytes that does not end
// inside a character: a cut that would split a well-formed sequence moves to
// its first byte. Bytes that are no UTF-8 are cut anywhere.
std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes);

// Replaces every ill-formed sequence with U+FFFD.
std::string decode_lossy(std::string_view bytes);

// The White_Space property.
bool is_white_space(char32_t cp);

// Removes leading / trailing White_Space characters. Ill-formed bytes are not
// white space and stay.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
// The words between runs of White_Space characters.
std::vector<std::string_view> split_white_space(std::string_view text);
// True when the text is empty or only White_Space.
bool is_blank(std::string_view text);

// Why a text from outside (a registry's answer, a tool's version line) cannot
// be shown as it is, or nothing when it can: valid UTF-8 of at most
// `max_chars` characters, with no control character (C0, DEL, C1; so no
// escape sequence either) and no bidirectional control. The reason never
// quotes the text.
//   display_fault("2.1.0", 64)                 -> nothing
//   display_fault("\x1b[2J2.1.0", 64)           -> "it holds a control character"
std::optional<std::string> display_fault(std::string_view text, std::size_t max_chars);

// Full Unicode lower-case mapping (including the multi-character mapping of
// U+0130 and the final-sigma rule). Ill-formed bytes become U+FFFD.
std::string to_lower(std::string_view text);
// The single-code-point lower-case mapping (U+0130 maps to 'i' here).
char32_t simple_lower(char32_t cp);

// Lower-cases ASCII letters only; every other byte is kept.
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace common::unicode
