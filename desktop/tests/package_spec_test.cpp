/*
 * Table-driven checks of the package-spec helpers. `extract_semver` pulls the first version-like
 * token out of a tool's version output. `npm_package_name` and `requested_package_version` split a
 * package spec into its name and an optional pinned version. Each case gives an input and its
 * exact expected result, so the tables define which forms are accepted.
 */
#include "onboarding/package_spec.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using korvane_desktop::onboarding::extract_semver;
using korvane_desktop::onboarding::npm_package_name;
using korvane_desktop::onboarding::requested_package_version;

struct SemverCase {
  std::string text;
  std::optional<std::string> expected;
};

// The cases show that leading lower-case `v` characters are dropped but an upper-case `V` is not.
// A token needs at least three dot-separated parts, so "1.2" and "tool 1.2" give nothing. Text
// after `+` is cut off, so "10.20.30-alpha+b1" gives "10.20.30-alpha". A token that does not
// qualify is skipped in favour of a later one, as "1.2.x 2.3.4" shows.
TEST(ExtractSemver, FindsTheFirstVersionToken) {
  const SemverCase cases[] = {
      {"1.2.3", "1.2.3"},
      {"v1.2.3", "1.2.3"},
      {"vv1.2.3", "1.2.3"},
      {"V1.2.3", std::nullopt},
      {"2.0.14 (Tool)", "2.0.14"},
      {"1.2.3-beta.1", "1.2.3-beta.1"},
      {"2.1.0rc1", "2.1.0rc1"},
      {"1.2.3.4", "1.2.3.4"},
      {"10.20.30-alpha+b1", "10.20.30-alpha"},
      {"a.b.c 1.2.3", "1.2.3"},
      {"1.2.x 2.3.4", "2.3.4"},
      {"1.2. 3.4.5", "3.4.5"},
      {"tool 1.2.3", "1.2.3"},
      {"x.y 1.2.3", "1.2.3"},
      {"(1.2.3)", "1.2.3"},
      {"tool/1.2.3", "1.2.3"},
      {" 1.2.3", "1.2.3"},
      {"1.2", std::nullopt},
      {"1.2.x", std::nullopt},
      {"1.2.-3", std::nullopt},
      {"", std::nullopt},
      {"..1", "..1"},
      {"1..2", "1..2"},
      {"codex-cli 0.46.0\n", "0.46.0"},
      {"tool 1.2", std::nullopt},
      {"\xE2\x80\x83" "1.2.3\xC3\xA9", "1.2.3"},  // non-ASCII bytes separate tokens
      {"v", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_semver(c.text), c.expected) << "text: " << c.text;
  }
}

struct SpecCase {
  std::string spec;
  std::string name;
  std::optional<std::string> version;
};

// The version is the text after the last `@`, with the rest as the name: "@s/n@a@b" gives "@s/n@a"
// and "b". An empty tail means no pinned version, so "pkg@" gives "pkg" with none.
TEST(PackageSpec, NameAndPinnedVersion) {
  const SpecCase cases[] = {
      {"@openai/codex", "@openai/codex", std::nullopt},
      {"@openai/codex@2", "@openai/codex", "2"},
      {"@s/n@latest", "@s/n", "latest"},
      {"@s/n@a@b", "@s/n@a", "b"},
      {"pkg@next", "pkg", "next"},
      {"pkg", "pkg", std::nullopt},
      {"pkg@", "pkg", std::nullopt},
      {"a@b@c", "a@b", "c"},
      {"@scope", "", std::nullopt},
      {"", "", std::nullopt},
      {"@s/n@", "@s/n", std::nullopt},
      {"@/n", "@/n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(npm_package_name(c.spec), c.name) << "spec: " << c.spec;
    EXPECT_EQ(requested_package_version(c.spec), c.version) << "spec: " << c.spec;
  }
}

}  // namespace
