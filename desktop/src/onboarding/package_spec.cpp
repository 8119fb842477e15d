/*
 * Finds the first version number in a version text, and splits an npm package spec into its name
 * and its pinned version. All of it scans string_views and allocates only for the answer it
 * returns. In a spec, a leading "@" opens a scope that runs to the first "/", and the last "@"
 * after that separates the version.
 */
#include "onboarding/package_spec.hpp"

namespace korvane_desktop::onboarding {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_token_char(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
}

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (!is_ascii_digit(c)) return false;
  }
  return true;
}

// A token (after its leading "v"s are gone) that reads as a version number.
bool is_version_token(std::string_view token) {
  const auto first_dot = token.find('.');
  if (first_dot == std::string_view::npos) return false;
  const auto second_dot = token.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos) return false;
  const auto third_end = token.find('.', second_dot + 1);
  const std::string_view major = token.substr(0, first_dot);
  const std::string_view minor = token.substr(first_dot + 1, second_dot - first_dot - 1);
  const std::string_view patch =
      token.substr(second_dot + 1, third_end == std::string_view::npos ? std::string_view::npos
                                                                        : third_end - second_dot - 1);
  // An empty major or minor passes all_digits, so "..3" qualifies. The patch needs only a leading
  // digit, so "2.1.0rc1" qualifies. "1.2" fails earlier for want of a second dot.
  return all_digits(major) && all_digits(minor) && !patch.empty() && is_ascii_digit(patch.front());
}

}  // namespace

std::optional<std::string> extract_semver(std::string_view text) {
  std::size_t pos = 0;
  // "<=" lets a text that is empty or ends in a separator still yield one last, empty token, which
  // never qualifies.
  while (pos <= text.size()) {
    std::size_t end = pos;
    while (end < text.size() && is_token_char(text[end])) ++end;
    std::string_view token = text.substr(pos, end - pos);
    while (!token.empty() && token.front() == 'v') token.remove_prefix(1);
    if (is_version_token(token)) return std::string(token);
    // When end is text.size(), pos becomes size+1 and the loop ends.
    pos = end + 1;  // the separator belongs to no token
  }
  return std::nullopt;
}

std::string npm_package_name(std::string_view spec) {
  if (!spec.empty() && spec.front() == '@') {
    const auto slash = spec.find('/', 1);
    if (slash != std::string_view::npos) {
      const std::string_view scope = spec.substr(1, slash - 1);
      std::string_view name = spec.substr(slash + 1);
      // The last "@" of the part after the scope, so "@openai/codex@2" gives the name "codex".
      const auto at = name.rfind('@');
      if (at != std::string_view::npos) name = name.substr(0, at);
      std::string out = "@";
      out.append(scope).append("/").append(name);
      return out;
    }
  }
  // Reached also for "@scope" with no "/", where the "@" at index 0 leaves an empty name.
  const auto at = spec.rfind('@');
  return std::string(at == std::string_view::npos ? spec : spec.substr(0, at));
}

std::optional<std::string> requested_package_version(std::string_view spec) {
  std::string_view rest = spec;
  if (!spec.empty() && spec.front() == '@') {
    const auto slash = spec.find('/', 1);
    if (slash == std::string_view::npos) return std::nullopt;
    rest = spec.substr(slash + 1);
  }
  const auto at = rest.rfind('@');
  // "pkg@" has nothing after the "@", so it pins no version.
  if (at == std::string_view::npos || at + 1 == rest.size()) return std::nullopt;
  return std::string(rest.substr(at + 1));
}

}  // namespace korvane_desktop::onboarding
