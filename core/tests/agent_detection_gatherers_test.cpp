// Folders where copies of an agent's tool may lie.
#include "agent_detection/probes.hpp"

#include "testing/fixtures.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

namespace ad = common::agent_detection;
namespace fs = std::filesystem;

// The four folders cover each kind of entry named "codex": a script, a directory, a symbolic link
// to nothing and a link to the script. A directory and a link that resolves are returned as
// candidates. A dangling link and a folder that does not exist give an empty list.
TEST(Gatherers, ProgramInDirFollowsLinksAndCountsDirectories) {
  korvane_testing::TempDir dir;
  korvane_testing::write_script(dir / "file", "codex", "true");
  fs::create_directories(dir / "folder" / "codex");
  fs::create_directories(dir / "broken");
  fs::create_symlink(dir / "missing", dir / "broken" / "codex");
  fs::create_directories(dir / "link");
  fs::create_symlink(dir / "file" / "codex", dir / "link" / "codex");

  EXPECT_EQ(ad::program_candidates_in_dir(dir / "file", "codex"), std::vector<fs::path>{dir / "file" / "codex"});
  EXPECT_EQ(ad::program_candidates_in_dir(dir / "folder", "codex"), std::vector<fs::path>{dir / "folder" / "codex"});
  EXPECT_EQ(ad::program_candidates_in_dir(dir / "link", "codex"), std::vector<fs::path>{dir / "link" / "codex"});
  EXPECT_TRUE(ad::program_candidates_in_dir(dir / "broken", "codex").empty());
  EXPECT_TRUE(ad::program_candidates_in_dir(dir / "nowhere", "codex").empty());
}

// The process id in the name keeps test runs from sharing one planted file.
TEST(Gatherers, NothingBelowASharedFallbackHomeIsTrusted) {
  // Without HOME and USERPROFILE the home directory is the shared /tmp, where
  // any user could plant a tool; such folders are not searched.
  const std::string name = "kv-planted-" + std::to_string(::getpid());
  const fs::path planted = fs::path("/tmp/.bun/bin") / name;
  std::error_code ec;
  korvane_testing::write_script(planted.parent_path(), name, "true");
  korvane_testing::ScopedEnv home("HOME", std::nullopt);
  korvane_testing::ScopedEnv profile("USERPROFILE", std::nullopt);
  // Both lists are gathered before the cleanup below, so a failing expectation still leaves no
  // planted file behind in /tmp.
  const auto found = ad::system_candidate_paths(name);
  const auto managed = ad::managed_candidate_paths(name);
  fs::remove(planted, ec);
  fs::remove("/tmp/.bun/bin", ec);  // only when empty: they may be someone else's
  fs::remove("/tmp/.bun", ec);
  EXPECT_TRUE(found.empty());
  EXPECT_TRUE(managed.empty());
  // The app paths must stay out of /tmp as well, with no home to place them under.
  for (const auto& p : ad::codex_app_paths()) EXPECT_FALSE(p.native().starts_with("/tmp/")) << p;
}

// A line naming a node_modules folder maps to "bin" beside the folder two levels up:
// "/usr/local/lib/node_modules" drops "node_modules" and "lib", giving "/usr/local/bin". A
// trailing slash is accepted, and a relative line keeps a relative result.
TEST(Gatherers, NpmFolderLines) {
  EXPECT_EQ(ad::npm_prefix_bin_dir("/usr/local"), fs::path("/usr/local/bin"));
  const struct {
    const char* line;
    std::optional<fs::path> expected;
  } roots[] = {
      {"/usr/local/lib/node_modules", fs::path("/usr/local/bin")},
      {"/home/u/.npm-global/lib/node_modules/", fs::path("/home/u/.npm-global/bin")},
      {"/lib/node_modules", fs::path("/bin")},
      {"/node_modules", std::nullopt},  // only one parent
      {"/", std::nullopt},
      {"node_modules", std::nullopt},
      {"lib/node_modules", fs::path("bin")},
  };
  // The line is streamed on failure so it is clear which row broke.
  for (const auto& r : roots) EXPECT_EQ(ad::npm_root_bin_dir(r.line), r.expected) << r.line;
}

// Every folder holds the tool, so the expected vectors fix the search order: the four shared
// folders, then the platform's pnpm folder.
TEST(Gatherers, FixedManagedAndAppFoldersBelowHome) {
  korvane_testing::TempDir dir;
  const fs::path home = dir / "home";
  korvane_testing::ScopedEnv env_home("HOME", home.native());
  for (const char* sub :
       {".bun/bin", ".local/bin", ".npm-global/bin", ".yarn/bin", "Library/pnpm", ".local/share/pnpm"}) {
    korvane_testing::write_script(home / sub, "tool-xyz", "true");
  }
  const std::vector<fs::path> common_dirs = {home / ".bun/bin/tool-xyz", home / ".local/bin/tool-xyz",
                                             home / ".npm-global/bin/tool-xyz", home / ".yarn/bin/tool-xyz"};
  // pnpm's global folder is ~/Library/pnpm, except on Linux.
  const struct {
    common::Platform platform;
    fs::path pnpm;
  } cases[] = {
      {common::Platform::MacOS, home / "Library/pnpm/tool-xyz"},
      {common::Platform::Windows, home / "Library/pnpm/tool-xyz"},
      {common::Platform::Linux, home / ".local/share/pnpm/tool-xyz"},
  };
  for (const auto& c : cases) {
    auto expected = common_dirs;
    expected.push_back(c.pnpm);
    // The platform overload lets one host check the pnpm choice for all three platforms.
    EXPECT_EQ(ad::system_candidate_paths("tool-xyz", c.platform), expected) << common::platform_name(c.platform);
  }

  // Managed candidates come only from the program's own plugin folder below HOME, which does not
  // exist yet here.
  EXPECT_TRUE(ad::managed_candidate_paths("tool-xyz").empty());
  korvane_testing::write_script(home / ".korvane/plugins/node_modules/.bin", "tool-xyz", "true");
  EXPECT_EQ(ad::managed_candidate_paths("tool-xyz"),
            std::vector<fs::path>{home / ".korvane/plugins/node_modules/.bin/tool-xyz"});

  korvane_testing::write_script(home / "Applications/Codex.app/Contents/Resources", "codex", "true");
  const auto apps = ad::codex_app_paths();
  ASSERT_FALSE(apps.empty());
  // Only the last app path is checked: the one below the user's Applications folder comes after
  // any others.
  EXPECT_EQ(apps.back(), home / "Applications/Codex.app/Contents/Resources/codex");
}

}  // namespace

namespace {

// Stdout is used unless it has no non-blank line; its first such line is trimmed. A chosen line
// holding an escape sequence, a C1 control or a bidirectional control gives no version at all;
// there is no fallback to the other stream. Non-ASCII text that is valid UTF-8 is kept.
TEST(ProbeOutput, VersionIsFirstNonEmptyStdoutLineElseStderr) {
  const struct {
    const char* out;
    const char* err;
    std::optional<std::string> expected;
  } cases[] = {
      {"\n  codex-cli 0.5.0 (research preview)  \nmore\n", "warning\n", "codex-cli 0.5.0 (research preview)"},
      {" \n", "node: bad option\n", "node: bad option"},
      {"", "", std::nullopt},
      {"\n\n", " \t\n", std::nullopt},
      // A line holding control characters or escape sequences (clearing the
      // terminal, setting its title) or bidirectional controls is no version.
      {"\x1b[2J\x1b]0;pwned\x07" "2.0.1 (Claude Code)\x1b[0m\n", "", std::nullopt},
      {"2.0.1\x1b[0m\n", "", std::nullopt},
      {"2.0.1 \xe2\x80\xae(edoC)\n", "", std::nullopt},
      {"\n", "\x1b[31merror\x1b[0m\n", std::nullopt},
      {"\xc2\x9b" "2J 2.0.1\n", "", std::nullopt},
      {"2.0.1 (\xe4\xb8\xad\xe6\x96\x87)\n", "", "2.0.1 (\xe4\xb8\xad\xe6\x96\x87)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ad::version_from_output(c.out, c.err), c.expected) << c.out;
}

// Each ScopedEnv restores SHELL when its block ends, so the cases do not leak into one another.
TEST(ProbeOutput, LoginShellChoice) {
  {
    korvane_testing::ScopedEnv shell("SHELL", "/usr/local/bin/fish");
    EXPECT_EQ(ad::path_listing_shell(), "/usr/local/bin/fish");
  }
  {
    korvane_testing::ScopedEnv shell("SHELL", "");
    // An empty but set SHELL is returned unchanged rather than replaced by the fallback.
    EXPECT_EQ(ad::path_listing_shell(), "");  // used unchanged: nothing can start
  }
  {
    korvane_testing::ScopedEnv shell("SHELL", "/bin/\xff");
    // A SHELL value that is not valid UTF-8 is treated like an unset one.
    EXPECT_EQ(ad::path_listing_shell(), fs::exists("/bin/zsh") ? "/bin/zsh" : "/bin/sh");
  }
  korvane_testing::ScopedEnv shell("SHELL", std::nullopt);
  EXPECT_EQ(ad::path_listing_shell(), fs::exists("/bin/zsh") ? "/bin/zsh" : "/bin/sh");
}

}  // namespace
