// Version texts and npm package specs as the update check reads them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane_desktop::onboarding {

// The first version number in a version text, such as "2.0.14" in
// "2.0.14 (Tool)". Tokens are runs of ASCII letters, digits, "." and "-";
// leading lower-case "v"s are dropped; a token qualifies when it has at least
// two dots, its first two pieces are digits only (or empty) and its third
// piece begins with a digit. The qualifying token is answered whole, suffix
// included ("1.2.3-beta.1", "2.1.0rc1").
std::optional<std::string> extract_semver(std::string_view text);

// The package name of a spec: "@openai/codex@2" gives "@openai/codex",
// "pkg@next" gives "pkg". Never fails; "@scope" gives the empty text.
std::string npm_package_name(std::string_view spec);

// The version a spec pins: "@openai/codex@2" gives "2", "pkg@" and "pkg"
// give none.
std::optional<std::string> requested_package_version(std::string_view spec);

}  // namespace korvane_desktop::onboarding
