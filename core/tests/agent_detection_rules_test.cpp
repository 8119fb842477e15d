// Classification, ranking, labels, packages and choices of agent candidates.
#include "agent_detection/candidate.hpp"

#include "testing/fixtures.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace ad = common::agent_detection;
namespace fs = std::filesystem;
using std::nullopt;
using Opt = std::optional<std::string>;
using common::Platform;

// The data directory handed to classify_source; every case below, on every platform, is matched
// against this one text prefix.
constexpr std::string_view kDataDir = "/home/u/.korvane";

// One classification case: realpath is the resolved target, or nullopt when there is none, and
// expected is the source name classify_source must give.
struct ClassifyCase {
  const char* path;
  Opt realpath;
  const char* expected;
};

// The order of the rules shows where a path matches two of them: the data directory under a
// Codex.app folder still gives npm_managed, so the data-directory rule decides first.
TEST(ClassifySource, FirstMatchingRuleGivesTheSource) {
  const ClassifyCase cases[] = {
      {"/home/u/.korvane/plugins/node_modules/.bin/codex", nullopt, "npm_managed"},
      {"/usr/bin/codex", "/home/u/.korvane/plugins/codex.js", "npm_managed"},
      // A plain text prefix: a sibling folder whose name extends the data directory counts too.
      {"/home/u/.korvane-old/bin/codex", nullopt, "npm_managed"},
      // The data directory wins over every later rule.
      {"/home/u/.korvane/Codex.app/Contents/codex", nullopt, "npm_managed"},
      {"/home/u/.bun/bin/codex", nullopt, "bun_global"},
      {"/usr/local/bin/codex", "/home/u/.bun/install/global/node_modules/@openai/codex/bin/codex.js", "bun_global"},
      {"/opt/homebrew/bin/codex", "/opt/homebrew/Cellar/codex/1.0/bin/codex", "homebrew_formula"},
      {"C:\\brew\\Cellar\\codex\\codex.exe", nullopt, "homebrew_formula"},
      // Cellar only counts in the target, not in the path as found.
      {"/opt/homebrew/Cellar/codex/1.0/bin/codex", "/srv/tools/codex", "path"},
      {"/opt/homebrew/bin/codex", "/opt/homebrew/Caskroom/codex/1.0/codex", "homebrew_cask"},
      {"C:\\brew\\Caskroom\\codex\\codex.exe", nullopt, "homebrew_cask"},
      {"/Applications/Codex.app/Contents/Resources/codex", nullopt, "app_bundled"},
      {"/usr/local/bin/codex", "/Applications/Codex.app/Contents/Resources/codex", "app_bundled"},
      {"/usr/local/bin/codex", "/usr/local/lib/node_modules/@openai/codex/bin/codex.js", "npm_global"},
      {"C:\\Users\\u\\AppData\\Roaming\\npm\\codex.cmd",
       "C:\\Users\\u\\AppData\\Roaming\\npm\\node_modules\\@openai\\codex\\bin\\codex.js", "npm_global"},
      {"C:\\Users\\u\\AppData\\Roaming\\npm\\codex.cmd", nullopt, "path"},
      // npm below ~/.local is npm, not a native install.
      {"/home/u/.local/bin/codex", "/home/u/.local/lib/node_modules/@openai/codex/bin/codex.js", "npm_global"},
      {"/home/u/.local/bin/claude", "/home/u/.local/share/claude/versions/1.0.0", "native"},
      {"/usr/bin/claude", "/home/u/.local/share/claude/versions/1.0.0", "native"},
      {"/home/u/.local/bin/claude", nullopt, "native"},
      // Only the forward-slash forms count for .bun/bin and .local/bin.
      {"C:\\Users\\u\\.bun\\bin\\codex.exe", nullopt, "path"},
      {"C:\\Users\\u\\.local\\bin\\claude.exe", nullopt, "path"},
      // Bytes compare exactly: case matters.
      {"/home/u/.Bun/bin/codex", nullopt, "path"},
      {"/opt/homebrew/bin/codex", "/opt/homebrew/cellar/codex/1.0/bin/codex", "path"},
      {"/usr/bin/codex", nullopt, "path"},
  };
  // Each case must give the same source on all three platforms. Cases whose answer depends on the
  // platform belong in the next test.
  for (const auto platform : {Platform::MacOS, Platform::Windows, Platform::Linux}) {
    for (const auto& c : cases) {
      EXPECT_EQ(ad::classify_source(c.path, c.realpath, kDataDir, platform), c.expected)
          << c.path << " -> " << c.realpath.value_or("(none)") << " on " << common::platform_name(platform);
    }
  }
}

// One expected source per platform family: the macos column is checked for Windows as well, and
// linux_source only for Linux.
TEST(ClassifySource, PnpmGlobalFolderOnLinuxIsClassifiedLikePnpmsFolderOnMacos) {
  const struct {
    const char* path;
    Opt realpath;
    const char* macos;
    const char* linux_source;
  } cases[] = {
      // pnpm's entries are small scripts: the copy resolves to itself.
      {"/home/u/Library/pnpm/codex", nullopt, "path", "path"},
      {"/home/u/.local/share/pnpm/codex", "/home/u/.local/share/pnpm/codex", "native", "path"},
      {"/home/u/.local/share/pnpm/codex", nullopt, "native", "path"},
      // A link from anywhere into pnpm's folder.
      {"/usr/bin/codex", "/home/u/.local/share/pnpm/global/5/node_modules/@openai/codex/bin/codex.js", "native",
       "path"},
      // The earlier rules still apply inside pnpm's folder.
      {"/home/u/.local/share/pnpm/codex", "/home/u/.local/share/pnpm/global/5/.pnpm/lib/node_modules/codex.js",
       "npm_global", "npm_global"},
      // A launcher in ~/.local/bin is native whatever it points to.
      {"/home/u/.local/bin/codex", "/home/u/.local/share/pnpm/codex", "native", "native"},
      // The native installer's own folder stays native.
      {"/home/u/.local/bin/claude", "/home/u/.local/share/claude/versions/2.0.0", "native", "native"},
      {"/usr/bin/claude", "/home/u/.local/share/claude/versions/2.0.0", "native", "native"},
      {"/usr/bin/codex", "/home/u/.local/share/pnpm-old/codex", "native", "native"},
  };
  // Windows shares the macOS rules. So only Linux reads a copy in pnpm's ~/.local/share/pnpm
  // folder as a plain PATH copy rather than a native install.
  for (const auto& c : cases) {
    EXPECT_EQ(ad::classify_source(c.path, c.realpath, kDataDir, Platform::MacOS), c.macos) << c.path;
    EXPECT_EQ(ad::classify_source(c.path, c.realpath, kDataDir, Platform::Windows), c.macos) << c.path;
    EXPECT_EQ(ad::classify_source(c.path, c.realpath, kDataDir, Platform::Linux), c.linux_source) << c.path;
  }
}

// Without a data directory argument, the prefix is built from HOME. With HOME set to /home/tester,
// /home/tester/.korvane matches, while /home/u/.korvane falls through to "path".
TEST(ClassifySource, TwoArgumentFormUsesTheCurrentHome) {
  korvane_testing::ScopedEnv home("HOME", "/home/tester");
  EXPECT_EQ(ad::classify_source("/home/tester/.korvane/plugins/node_modules/.bin/codex", nullopt), "npm_managed");
  EXPECT_EQ(ad::classify_source("/home/u/.korvane/plugins/node_modules/.bin/codex", nullopt), "path");
}

// The Linux prefixes include ~/.linuxbrew, read from HOME, so /home/u/.linuxbrew counts and
// /home/v/.linuxbrew does not. A prefix must be followed by a further path part: "/opt/homebrew"
// and "/home/linuxbrew/.linuxbrew" alone are false, and "/usr/localbin" is not below "/usr/local".
TEST(HomebrewPrefix, PathOrTargetBelowThePlatformsPrefixes) {
  korvane_testing::ScopedEnv home("HOME", "/home/u");
  const struct {
    const char* path;
    Opt realpath;
    bool macos;  // and Windows
    bool linux_prefix;
  } cases[] = {
      {"/opt/homebrew/bin/codex", nullopt, true, false},
      {"/usr/local/bin/codex", "/srv/codex", true, false},
      {"/srv/codex", "/usr/local/lib/node_modules/x", true, false},
      {"/usr/local/bin/codex", "/usr/local/lib/node_modules/@openai/codex/bin/codex.js", true, false},
      {"/home/linuxbrew/.linuxbrew/bin/codex", nullopt, false, true},
      {"/srv/codex", "/home/linuxbrew/.linuxbrew/lib/node_modules/x", false, true},
      {"/home/u/.linuxbrew/bin/codex", nullopt, false, true},
      {"/srv/codex", "/home/u/.linuxbrew/Cellar/codex/1.0/bin/codex", false, true},
      {"/home/v/.linuxbrew/bin/codex", nullopt, false, false},  // someone else's home
      {"/home/u/.linuxbrewed/bin/codex", nullopt, false, false},
      {"/home/linuxbrew/.linuxbrew", nullopt, false, false},
      {"/usr/localbin/codex", nullopt, false, false},
      {"/opt/homebrew", nullopt, false, false},
      {"C:\\usr\\local\\codex", nullopt, false, false},
  };
  // Either the path or the realpath lying below a prefix is enough, as the cases with "/srv/codex"
  // on one side show.
  for (const auto& c : cases) {
    EXPECT_EQ(ad::is_homebrew_prefix_path(c.path, c.realpath, Platform::MacOS), c.macos) << c.path;
    EXPECT_EQ(ad::is_homebrew_prefix_path(c.path, c.realpath, Platform::Windows), c.macos) << c.path;
    EXPECT_EQ(ad::is_homebrew_prefix_path(c.path, c.realpath, Platform::Linux), c.linux_prefix) << c.path;
  }
  // Without a home of its own there is no ~/.linuxbrew.
  korvane_testing::ScopedEnv no_home("HOME", std::nullopt);
  // USERPROFILE is cleared as well as HOME, so the check below runs with no home variable set at
  // all.
  korvane_testing::ScopedEnv no_profile("USERPROFILE", std::nullopt);
  EXPECT_FALSE(ad::is_homebrew_prefix_path("/tmp/.linuxbrew/bin/codex", nullopt, Platform::Linux));
}

// One rank case: position is the copy's index in gathering order, on_path says whether the user's
// PATH lists it, and expected is the 32-bit rank.
struct RankCase {
  Platform platform;
  std::size_t position;
  bool on_path;
  const char* source;
  const char* path;
  Opt realpath;
  std::uint32_t expected;
};

// The rank is the position plus one offset. For app_bundled and npm_managed it is 20000 and 10000;
// otherwise it is 0 on PATH. Off PATH it is 1000 for a Homebrew source or a path below a Homebrew
// prefix, 2000 for npm or Bun globals, 3000 for native and 4000 for anything else. Native at
// position 5 off PATH gives 3000 + 5 = 3005.
TEST(CandidateRank, PositionPlusFirstApplicableOffset) {
  // HOME is set because the Linux rules read ~/.linuxbrew from it: /home/u/.linuxbrew/bin off PATH
  // at position 4 gives 1000 + 4 = 1004.
  korvane_testing::ScopedEnv home("HOME", "/home/u");
  // In the wrapping cases, 4294967295 already fits 32 bits, and adding the off-PATH 4000 gives
  // 4294971295, which wraps to 3999. 2^32 + 1 is cut to 1 and, on PATH, stays 1.
  const RankCase cases[] = {
      {Platform::MacOS, 0, true, "path", "/usr/bin/codex", nullopt, 0},
      {Platform::MacOS, 2, true, "native", "/home/u/.local/bin/claude", nullopt, 2},
      {Platform::MacOS, 1, true, "homebrew_formula", "/opt/homebrew/bin/codex", nullopt, 1},
      // Bundled and managed copies rank last even when PATH lists them.
      {Platform::MacOS, 3, true, "app_bundled", "/Applications/Codex.app/Contents/Resources/codex", nullopt, 20003},
      {Platform::MacOS, 0, true, "npm_managed", "/home/u/.korvane/plugins/node_modules/.bin/codex", nullopt, 10000},
      {Platform::MacOS, 2, false, "homebrew_formula", "/srv/codex", nullopt, 1002},
      {Platform::MacOS, 2, false, "homebrew_cask", "/srv/codex", nullopt, 1002},
      {Platform::MacOS, 1, false, "path", "/usr/local/bin/codex", nullopt, 1001},
      {Platform::MacOS, 1, false, "path", "/srv/codex", "/opt/homebrew/bin/codex", 1001},
      // A Homebrew prefix wins over the npm offset.
      {Platform::MacOS, 4, false, "npm_global", "/usr/local/bin/codex", nullopt, 1004},
      {Platform::MacOS, 4, false, "npm_global", "/home/u/.npm-global/bin/codex", nullopt, 2004},
      {Platform::MacOS, 4, false, "bun_global", "/home/u/.bun/bin/codex", nullopt, 2004},
      {Platform::MacOS, 5, false, "native", "/home/u/.local/bin/claude", nullopt, 3005},
      {Platform::MacOS, 6, false, "path", "/usr/bin/codex", nullopt, 4006},
      {Platform::MacOS, 6, false, "manual_path", "/usr/bin/codex", nullopt, 4006},
      // 32-bit arithmetic: the position is cut to 32 bits and the sum wraps.
      {Platform::MacOS, 4294967295u, false, "path", "/usr/bin/codex", nullopt, 3999},
      {Platform::MacOS, (std::size_t{1} << 32) + 1, true, "path", "/usr/bin/codex", nullopt, 1},
      // On Linux /usr/local is the distributions' npm prefix; Linuxbrew's prefixes are Homebrew's.
      {Platform::Linux, 1, false, "path", "/usr/local/bin/codex", nullopt, 4001},
      {Platform::Linux, 4, false, "npm_global", "/usr/local/bin/codex",
       "/usr/local/lib/node_modules/@openai/codex/bin/codex.js", 2004},
      {Platform::Linux, 1, false, "path", "/srv/codex", "/opt/homebrew/bin/codex", 4001},
      {Platform::Linux, 4, false, "npm_global", "/home/linuxbrew/.linuxbrew/bin/codex", nullopt, 1004},
      {Platform::Linux, 4, false, "path", "/home/u/.linuxbrew/bin/codex", nullopt, 1004},
      {Platform::Linux, 0, true, "npm_global", "/home/linuxbrew/.linuxbrew/bin/codex", nullopt, 0},
      {Platform::Windows, 1, false, "path", "/usr/local/bin/codex", nullopt, 1001},
  };
  for (const auto& c : cases) {
    // The message names position, source, path and platform, since the expected numbers alone do
    // not tell the cases apart.
    EXPECT_EQ(ad::candidate_rank(c.position, c.on_path, c.source, c.path, c.realpath, c.platform), c.expected)
        << c.position << " " << c.source << " " << c.path << " on " << common::platform_name(c.platform);
  }
}

// Builds a spec for the program "codex" whose sources map each source id to a pair of optional
// label and optional package, the order in which the label and package tests below fill them.
ad::AgentCommandSpec spec_with(decltype(ad::AgentCommandSpec::sources) sources) {
  ad::AgentCommandSpec spec;
  spec.program = "codex";
  spec.sources = std::move(sources);
  return spec;
}

// The Homebrew-prefix label for an npm global comes first, whatever the spec says. Next comes the
// spec's own label, then a built-in label for npm_global, bun_global, npm_managed and app_bundled.
// Anything else, including an entry whose label is nullopt, falls back to "PATH".
TEST(SourceLabel, HomebrewNpmThenCatalogLabelThenFallback) {
  const auto labelled = spec_with({{"npm_global", {"NPM!", "@n"}}, {"homebrew_formula", {"Brew", nullopt}},
                                   {"native", {nullopt, nullopt}}});
  // bare has no source entries, so every label it yields comes from the built-in names or the
  // fallback.
  const auto bare = spec_with({});
  struct Case {
    Platform platform;
    const ad::AgentCommandSpec* spec;
    const char* source;
    const char* path;
    Opt realpath;
    const char* expected;
  } cases[] = {
      {Platform::MacOS, &labelled, "npm_global", "/usr/local/bin/codex", nullopt, "npm global (Homebrew prefix)"},
      {Platform::MacOS, &bare, "npm_global", "/srv/x", "/opt/homebrew/lib/node_modules/x",
       "npm global (Homebrew prefix)"},
      {Platform::MacOS, &labelled, "npm_global", "/home/u/.npm-global/bin/codex", nullopt, "NPM!"},
      {Platform::MacOS, &labelled, "homebrew_formula", "/opt/homebrew/bin/codex", nullopt, "Brew"},
      {Platform::MacOS, &labelled, "native", "/home/u/.local/bin/codex", nullopt, "PATH"},  // entry without a label
      {Platform::MacOS, &bare, "npm_global", "/home/u/.npm-global/bin/codex", nullopt, "npm global"},
      {Platform::MacOS, &bare, "bun_global", "/home/u/.bun/bin/codex", nullopt, "Bun global"},
      {Platform::MacOS, &bare, "npm_managed", "/home/u/.korvane/x", nullopt, "Korvane npm"},
      {Platform::MacOS, &bare, "app_bundled", "/Applications/Codex.app/Contents/Resources/codex", nullopt,
       "Bundled app"},
      {Platform::MacOS, &bare, "homebrew_formula", "/opt/homebrew/bin/codex", nullopt, "PATH"},
      {Platform::MacOS, &bare, "homebrew_cask", "/opt/homebrew/bin/codex", nullopt, "PATH"},
      {Platform::MacOS, &bare, "native", "/home/u/.local/bin/codex", nullopt, "PATH"},
      {Platform::MacOS, &bare, "path", "/usr/bin/codex", nullopt, "PATH"},
      // On Linux an npm global under /usr/local is a plain npm global; Linuxbrew's is Homebrew's.
      {Platform::Linux, &bare, "npm_global", "/usr/local/bin/codex",
       "/usr/local/lib/node_modules/@openai/codex/bin/codex.js", "npm global"},
      {Platform::Linux, &labelled, "npm_global", "/usr/local/bin/codex", nullopt, "NPM!"},
      {Platform::Linux, &bare, "npm_global", "/home/linuxbrew/.linuxbrew/bin/codex",
       "/home/linuxbrew/.linuxbrew/lib/node_modules/@openai/codex/bin/codex.js", "npm global (Homebrew prefix)"},
      {Platform::Windows, &bare, "npm_global", "/usr/local/bin/codex", nullopt, "npm global (Homebrew prefix)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ad::source_label_for_candidate(*c.spec, c.source, c.path, c.realpath, c.platform), c.expected)
        << c.source << " " << c.path << " on " << common::platform_name(c.platform);
  }
}

// The package is the source's own entry's package. Failing that, an npm-like source (npm_global,
// bun_global, npm_managed) takes the first package found while walking the entries in ascending
// source id. Any other source gets nothing.
TEST(PackageForSource, OwnEntryThenFirstPackageForNpmLikeSources) {
  const auto spec = spec_with({{"zeta", {nullopt, "@z"}},
                               {"npm_global", {nullopt, "@n"}},
                               {"bun_global", {nullopt, "@b"}},
                               {"alpha", {nullopt, nullopt}}});
  // Here npm_global's own entry has a label but no package, so the npm fallback reaches the "zz"
  // entry and yields "@zz". native, which is not npm-like, gets nothing.
  const auto npm_without_package = spec_with({{"npm_global", {"npm", nullopt}}, {"zz", {nullopt, "@zz"}}});
  struct Case {
    const ad::AgentCommandSpec* spec;
    const char* source;
    Opt expected;
  } cases[] = {
      {&spec, "npm_global", "@n"},
      {&spec, "bun_global", "@b"},
      {&spec, "zeta", "@z"},
      {&spec, "npm_managed", "@b"},  // first package in ascending source id: alpha has none, bun_global has one
      {&spec, "alpha", nullopt},     // an entry without a package and not npm-like
      {&spec, "path", nullopt},
      {&spec, "homebrew_formula", nullopt},
      {&npm_without_package, "npm_global", "@zz"},
      {&npm_without_package, "native", nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ad::package_for_source(*c.spec, c.source), c.expected) << c.source;
  }
  // With no entries at all there is nothing to fall back to, even for an npm-like source.
  EXPECT_EQ(ad::package_for_source(spec_with({}), "npm_global"), nullopt);
}

// Every helper candidate carries the label "PATH", so the choice tests' comparisons differ only in
// path, source and, where set, rank.
ad::AgentCandidate candidate(std::string path, std::string source) {
  ad::AgentCandidate c;
  c.path = std::move(path);
  c.source = std::move(source);
  c.source_label = "PATH";
  return c;
}

// system_selected_candidate returns system_selected unless it is a managed or bundled copy; in
// that case it falls back to selected. A bundled selected copy is not returned either, and with
// both empty the answer is nothing.
TEST(CandidateChoice, SystemSelectedSkipsManagedAndBundledCopies) {
  const auto system = candidate("/usr/bin/codex", "path");
  const auto managed = candidate("/home/u/.korvane/x/codex", "npm_managed");
  const auto bundled = candidate("/Applications/Codex.app/Contents/Resources/codex", "app_bundled");
  const auto chosen = candidate("/opt/codex", "manual_path");
  struct Case {
    // system_selected and selected fill the detection, and expected is what
    // system_selected_candidate must return.
    std::optional<ad::AgentCandidate> system_selected, selected, expected;
  } cases[] = {
      {system, chosen, system},
      {managed, chosen, chosen},
      {bundled, chosen, chosen},
      {nullopt, chosen, chosen},
      {managed, bundled, nullopt},
      {nullopt, nullopt, nullopt},
  };
  for (const auto& c : cases) {
    ad::AgentDetection d;
    d.system_selected = c.system_selected;
    d.selected = c.selected;
    d.default_candidate = system;  // never consulted
    EXPECT_EQ(d.system_selected_candidate(), c.expected);
  }
}

// from_choice takes "managed" case-sensitively here, so "Managed" yields the system copy. Managed
// mode yields the first npm_managed candidate in list order, managed1 over managed2, and only when
// an npm global package is given. With no managed candidate listed it yields nothing.
TEST(CandidateChoice, StartkitCandidateByToolchainMode) {
  const auto system = candidate("/usr/bin/codex", "path");
  const auto managed1 = candidate("/home/u/.korvane/a/codex", "npm_managed");
  const auto managed2 = candidate("/home/u/.korvane/b/codex", "npm_managed");
  ad::AgentDetection d;
  d.system_selected = system;
  d.candidates = {system, managed1, managed2};
  const Opt package = "@openai/codex";
  // The mode as the choices give it.
  const auto given_package = [&d](const Opt& npm_global_package, std::string_view mode) {
    return ad::preferred_startkit_candidate_given_package(npm_global_package, d,
                                                          common::config::ToolchainMode::from_choice(mode));
  };
  EXPECT_EQ(given_package(package, "system"), system);
  EXPECT_EQ(given_package(package, "Managed"), system);
  EXPECT_EQ(given_package(package, "managed"), managed1);
  EXPECT_EQ(given_package(nullopt, "managed"), nullopt);
  d.candidates = {system};
  EXPECT_EQ(given_package(package, "managed"), nullopt);
}

// A chain of links canonicalizes to the file it ends at, while a missing file or a link to one
// gives nothing. normalize_path_key then falls back to the path's own text, so missing copies
// still dedupe by name.
TEST(PathKeys, LinksToOneFileShareAKeyAndFlagsMerge) {
  korvane_testing::TempDir dir;
  const auto file = korvane_testing::write_script(dir / "real", "codex", "echo 1");
  const auto other = korvane_testing::write_script(dir / "other", "codex", "echo 2");
  fs::create_directories(dir / "links");
  fs::create_symlink(file, dir / "links" / "a");
  fs::create_symlink(dir / "links" / "a", dir / "links" / "b");  // a chain still ends at the file
  const fs::path missing = dir / "missing" / "codex";
  fs::create_symlink(missing, dir / "links" / "broken");

  EXPECT_EQ(ad::canonicalize_to_string(dir / "links" / "b"), ad::canonicalize_to_string(file));
  EXPECT_EQ(ad::canonicalize_to_string(missing), nullopt);
  EXPECT_EQ(ad::canonicalize_to_string(dir / "links" / "broken"), nullopt);
  EXPECT_EQ(ad::normalize_path_key(missing), missing.native());

  // The first occurrence of each key keeps its place. a resolves to file, so the later file and b
  // are dropped, and the second missing matches the first by its text.
  EXPECT_EQ(ad::dedupe_paths({dir / "links" / "a", file, other, dir / "links" / "b", missing, missing}),
            (std::vector<fs::path>{dir / "links" / "a", other, missing}));

  // The flag is set only on file itself, the third entry.
  const std::vector<ad::GatheredPath> gathered = {
      {dir / "links" / "a", false}, {other, false}, {file, true}, {missing, false}, {dir / "links" / "b", false}};
  // The survivor of a duplicate group takes the OR of its group's flags: a stays first but becomes
  // true, because file, dropped as its duplicate, was true.
  EXPECT_EQ(ad::dedupe_agent_command_paths(gathered),
            (std::vector<ad::GatheredPath>{{dir / "links" / "a", true}, {other, false}, {missing, false}}));
}

// Sorting by rank is stable, so first and tie, both 4002, keep their input order.
// default_candidate and system_selected become the first sorted candidate that is neither
// npm_managed nor app_bundled, here brew at 1003. selected is left empty.
TEST(Detection, StableSortByRankAndDefaultSkipsManagedAndBundled) {
  auto with_rank = [](std::string path, std::string source, std::uint32_t rank) {
    auto c = candidate(std::move(path), std::move(source));
    c.rank = rank;
    return c;
  };
  const auto managed = with_rank("/m", "npm_managed", 10000);
  const auto bundled = with_rank("/b", "app_bundled", 20001);
  const auto first = with_rank("/p1", "path", 4002);
  const auto tie = with_rank("/p2", "path", 4002);
  const auto brew = with_rank("/h", "homebrew_formula", 1003);

  auto d = ad::detection_from_candidates({managed, first, bundled, tie, brew});
  EXPECT_EQ(d.candidates, (std::vector<ad::AgentCandidate>{brew, first, tie, managed, bundled}));
  EXPECT_EQ(d.default_candidate, brew);
  EXPECT_EQ(d.system_selected, brew);
  EXPECT_EQ(d.selected, nullopt);

  // Managed and bundled copies are still listed, but with only them there is no default.
  d = ad::detection_from_candidates({bundled, managed});
  EXPECT_EQ(d.candidates.size(), 2u);
  EXPECT_EQ(d.default_candidate, nullopt);
  EXPECT_EQ(d.system_selected, nullopt);
  // An empty input gives a default-constructed detection.
  EXPECT_EQ(ad::detection_from_candidates({}), ad::AgentDetection{});
}

// The link in ~/.local/bin makes the source native. The spec has no native entry, so the label is
// "PATH" and there is no package. Position 0 with the flag set gives rank 0 and the user default,
// and the version text is kept as given.
TEST(Detection, CandidateForEntryFillsEveryField) {
  korvane_testing::TempDir dir;
  const auto real = korvane_testing::write_script(dir / "home" / ".local" / "share" / "claude", "claude", "true");
  fs::create_directories(dir / "home" / ".local" / "bin");
  fs::create_symlink(real, dir / "home" / ".local" / "bin" / "claude");
  const auto spec = spec_with({{"npm_global", {"npm global", "@anthropic-ai/claude-code"}}});
  const std::string data_dir = (dir / "home" / ".korvane").native();

  auto c = ad::candidate_for_entry(spec, 0, {dir / "home" / ".local" / "bin" / "claude", true}, "2.0.1 (Claude Code)",
                                   data_dir);
  EXPECT_EQ(c, (ad::AgentCandidate{(dir / "home" / ".local" / "bin" / "claude").native(), real.native(),
                                   "2.0.1 (Claude Code)", "native", "PATH", 0, true, nullopt}));
  // Only the first entry can be the user's default; an off-PATH copy gets its offset.
  c = ad::candidate_for_entry(spec, 3, {dir / "home" / ".local" / "bin" / "claude", false}, nullopt, data_dir);
  EXPECT_FALSE(c.is_user_default);
  // 3003 is native's off-PATH offset of 3000 plus position 3.
  EXPECT_EQ(c.rank, 3003u);
  EXPECT_EQ(c.version, nullopt);
  // A path that does not exist has no realpath and matches no rule, so its source is "path".
  // Position 1 with the flag set ranks 1 + 0 = 1, and it is not the default, since it is not the
  // first entry.
  c = ad::candidate_for_entry(spec, 1, {dir / "nowhere" / "claude", true}, nullopt, data_dir);
  EXPECT_FALSE(c.is_user_default);
  EXPECT_EQ(c.realpath, nullopt);
  EXPECT_EQ(c.source, "path");
  EXPECT_EQ(c.rank, 1u);
}

}  // namespace
