#include "desktop_detection/desktop_apps.hpp"

#include "runtime/runtime.hpp"
#include "support/record.hpp"
#include "testing/fixtures.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace {

namespace dd = korvane_desktop::desktop_detection;
namespace fs = std::filesystem;
using common::Platform;
using korvane_testing::read_file;
using korvane_testing::TempDir;
using korvane_testing::write_file;
using korvane_testing::write_script;
using namespace std::chrono_literals;

TEST(DesktopAppName, TakesTheNameAfterTheOpenPrefix) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"open -a Claude", "Claude"},
      {"open -a Codex", "Codex"},
      {"  open -a Claude \t", "Claude"},
      {"\xE3\x80\x80open -a   Claude  ", "Claude"},  // ideographic space, blanks after "-a"
      {"open -a \"Claude Desktop\"", "Claude Desktop"},
      {"open -a Claude.app", "Claude.app"},
      {"open -a \"\"", ""},
      {"open -a 'Claude'", "'Claude'"},
      {"open -a ", std::nullopt},
      {"open -a    ", std::nullopt},
      {"Open -a Claude", std::nullopt},
      {"open  -a Claude", std::nullopt},
      {"open -aClaude", std::nullopt},
      {"", std::nullopt},
      // The Windows launch form.
      {"Start-Process Claude", "Claude"},
      {"Start-Process \"Codex\"", "Codex"},
      {"start-process Claude", std::nullopt},
      {"Start-Process ", std::nullopt},
  };
  for (const auto& [command, expected] : cases) {
    EXPECT_EQ(dd::desktop_app_name(command), expected) << "command: " << command;
  }
}

TEST(MacosBundleName, AddsTheSuffixOnce) {
  const std::pair<std::string, std::string> cases[] = {
      {"Claude", "Claude.app"},       {"Claude.app", "Claude.app"},   {"Claude.app/", "Claude.app"},
      {"Claude.APP", "Claude.APP.app"}, {"", ".app"},                 {"\"Claude\"", "Claude.app"},
      {" Claude ", "Claude.app"},     {"My App//", "My App.app"},
  };
  for (const auto& [name, bundle] : cases) EXPECT_EQ(dd::macos_app_bundle_name(name), bundle) << name;
}

TEST(MacosCandidates, HomeFolderOnlyWhenHomeIsSet) {
  dd::SearchContext ctx;
  ctx.platform = Platform::MacOS;
  ctx.home = std::nullopt;
  using P = std::vector<fs::path>;
  EXPECT_EQ(dd::macos_application_candidate_paths("Claude", ctx),
            (P{"/Applications/Claude.app", "/Applications/Utilities/Claude.app", "/System/Applications/Claude.app",
               "/System/Applications/Utilities/Claude.app"}));
  ctx.home = "/Users/ana";
  EXPECT_EQ(dd::macos_application_candidate_paths("Claude", ctx)[1], fs::path("/Users/ana/Applications/Claude.app"));
  ctx.home = "";
  const auto with_empty_home = dd::macos_application_candidate_paths("Claude", ctx);
  ASSERT_EQ(with_empty_home.size(), 5u);
  EXPECT_EQ(with_empty_home[1], fs::path("Applications/Claude.app"));
}

TEST(Normalize, StripsTrailingSlashesAndReplacesInvalidUtf8) {
  EXPECT_EQ(dd::normalize_app_path("/Applications/Claude.app/"), "/Applications/Claude.app");
  EXPECT_EQ(dd::normalize_app_path("/Applications/Cl\xFF" "aude.app//"), "/Applications/Cl\xEF\xBF\xBD" "aude.app");
}

TEST(Queries, QuoteTheAppName) {
  EXPECT_EQ(dd::spotlight_query("Claude"),
            "kMDItemContentTypeTree == 'com.apple.application-bundle' && kMDItemFSName == 'Claude.app'");
  EXPECT_EQ(dd::spotlight_query("Bob's"),
            "kMDItemContentTypeTree == 'com.apple.application-bundle' && kMDItemFSName == 'Bob\\'s.app'");
  EXPECT_EQ(dd::start_apps_script("Claude"),
            "$app = Get-StartApps -Name 'Claude' | Select-Object -First 1; if ($app) { $app.AppID }");
  EXPECT_EQ(dd::start_apps_script("Bob's"),
            "$app = Get-StartApps -Name 'Bob''s' | Select-Object -First 1; if ($app) { $app.AppID }");
}

// A temporary machine: a system root with Applications folders, a home, a
// LOCALAPPDATA and a bin folder for fake query tools that record their
// arguments, one per line, in <tool>.args.
class DesktopSearchTest : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path root_ = dir_ / "root";
  fs::path home_ = dir_ / "home";
  fs::path local_ = dir_ / "local";
  fs::path bin_ = dir_ / "bin";

  void SetUp() override {
    fs::create_directories(root_);
    fs::create_directories(home_);
    fs::create_directories(local_);
    fs::create_directories(bin_);
  }

  dd::SearchContext context(Platform platform) const {
    dd::SearchContext ctx;
    ctx.platform = platform;
    ctx.home = home_.string();
    ctx.local_app_data = local_.string();
    ctx.system_root = root_;
    ctx.env = korvane_testing::env_with_bin(bin_);
    ctx.query_limit = 6s;
    return ctx;
  }

  // A fake tool: records its arguments, then runs `body`.
  void fake_tool(const std::string& name, const std::string& body) {
    write_script(bin_, name, "printf '%s\\n' \"$@\" > '" + (dir_ / (name + ".args")).string() + "'\n" + body);
  }
  bool ran(const std::string& name) const { return fs::exists(dir_ / (name + ".args")); }
  std::string args_of(const std::string& name) const { return read_file(dir_ / (name + ".args")); }

  std::optional<dd::DesktopAppEntry> search(const std::string& app, const dd::SearchContext& ctx) {
    return common::runtime::block_on(dd::desktop_app_entry(app, ctx));
  }
};

TEST_F(DesktopSearchTest, MacosFolderSearchOrder) {
  fake_tool("mdfind", "echo /Volumes/Spot/Claude.app");
  struct Case {
    std::string name;
    std::vector<std::string> dirs;   // folders to create under the temporary machine
    std::vector<std::string> files;  // plain files to create
    std::string expected;            // path found, relative to the temporary machine
  };
  const Case cases[] = {
      {"system folder", {"root/Applications/Claude.app"}, {}, "root/Applications/Claude.app"},
      {"system folder wins over home",
       {"root/Applications/Claude.app", "home/Applications/Claude.app"}, {}, "root/Applications/Claude.app"},
      {"home folder", {"home/Applications/Claude.app", "root/System/Applications/Claude.app"}, {},
       "home/Applications/Claude.app"},
      {"a plain file is no bundle", {"root/Applications/Utilities/Claude.app"}, {"root/Applications/Claude.app"},
       "root/Applications/Utilities/Claude.app"},
      {"system applications", {"root/System/Applications/Claude.app"}, {}, "root/System/Applications/Claude.app"},
      {"system utilities", {"root/System/Applications/Utilities/Claude.app"}, {},
       "root/System/Applications/Utilities/Claude.app"},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_);
    fs::remove_all(home_);
    fs::create_directories(root_);
    fs::create_directories(home_);
    for (const auto& d : c.dirs) fs::create_directories(dir_ / d);
    for (const auto& f : c.files) write_file(dir_ / f, "not a bundle");
    const auto entry = search("Claude", context(Platform::MacOS));
    ASSERT_TRUE(entry.has_value()) << c.name;
    EXPECT_EQ(entry->path, (dir_ / c.expected).string()) << c.name;
    EXPECT_EQ(entry->app_name, "Claude");
    EXPECT_EQ(entry->source, "macos_applications_dir");
    EXPECT_EQ(entry->source_label, "macOS Applications directory");
  }
  EXPECT_FALSE(ran("mdfind")) << "a bundle in a folder needs no Spotlight query";
}

TEST_F(DesktopSearchTest, MacosLinkToABundleCounts) {
  fs::create_directories(dir_ / "elsewhere/Claude.app");
  fs::create_directories(root_ / "Applications");
  fs::create_directory_symlink(dir_ / "elsewhere/Claude.app", root_ / "Applications/Claude.app");
  const auto entry = search("Claude", context(Platform::MacOS));
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->path, (root_ / "Applications/Claude.app").string());
}

TEST_F(DesktopSearchTest, MacosSpotlightAnswers) {
  struct Case {
    std::string name;
    std::string script;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"a bundle path", "echo /Volumes/Spot/Claude.app", "/Volumes/Spot/Claude.app"},
      {"blank lines and CRLF", "printf '  \\r\\n\\n   /Opt/Apps/Claude.app  \\r\\n/x/Other.app\\n'",
       "/Opt/Apps/Claude.app"},
      {"first line is not a bundle", "printf '/x/Claude.app.zip\\n/y/Claude.app\\n'", std::nullopt},
      {"suffix is case-sensitive", "echo /y/Claude.APP", std::nullopt},
      {"failure status", "echo /y/Claude.app; exit 1", std::nullopt},
      {"no output", "exit 0", std::nullopt},
      {"invalid UTF-8 is replaced", "printf '/V\\377/Claude.app\\n'", "/V\xEF\xBF\xBD/Claude.app"},
  };
  for (const auto& c : cases) {
    fake_tool("mdfind", c.script);
    const auto entry = search("Claude", context(Platform::MacOS));
    EXPECT_EQ(args_of("mdfind"),
              "kMDItemContentTypeTree == 'com.apple.application-bundle' && kMDItemFSName == 'Claude.app'\n")
        << c.name;
    if (!c.path) {
      EXPECT_FALSE(entry.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(entry.has_value()) << c.name;
    EXPECT_EQ(entry->path, *c.path) << c.name;
    EXPECT_EQ(entry->source, "macos_spotlight");
    EXPECT_EQ(entry->source_label, "macOS Spotlight");
  }
}

TEST_F(DesktopSearchTest, MacosNoSpotlightTool) {
  const auto entry = search("Claude", context(Platform::MacOS));
  EXPECT_FALSE(entry.has_value());
}

// A query that passes its limit is given up without a signal and still reaped.
TEST_F(DesktopSearchTest, SlowQueryIsAbandonedAndReaped) {
  fake_tool("mdfind", "echo $$ > '" + (dir_ / "mdfind.pid").string() + "'\necho /V/Claude.app\nsleep 2\n");
  auto ctx = context(Platform::MacOS);
  ctx.query_limit = 300ms;
  const auto entry = search("Claude", ctx);
  EXPECT_FALSE(entry.has_value());
  const int pid = std::stoi(read_file(dir_ / "mdfind.pid"));
  EXPECT_TRUE(korvane_testing::process_alive(pid)) << "an abandoned query is not killed";
  EXPECT_TRUE(korvane_testing::wait_until_reaped(pid, 15s)) << "an abandoned query must be reaped";
}

TEST_F(DesktopSearchTest, WindowsStartMenu) {
  fake_tool("powershell.exe", "printf '\\r\\n  Claude_pzs8sxrjxfjjc!Claude \\r\\n'");
  const auto entry = search("Claude", context(Platform::Windows));
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->path, "Claude_pzs8sxrjxfjjc!Claude");
  EXPECT_EQ(entry->source, "windows_start_apps");
  EXPECT_EQ(entry->source_label, "Windows Start Apps");
  EXPECT_EQ(args_of("powershell.exe"),
            "-NoProfile\n-Command\n$app = Get-StartApps -Name 'Claude' | Select-Object -First 1; if ($app) { "
            "$app.AppID }\n");
}

TEST_F(DesktopSearchTest, WindowsKnownLocations) {
  fake_tool("powershell.exe", "exit 0");
  struct Case {
    std::string name;
    std::string app;
    std::vector<std::string> files;  // executables under LOCALAPPDATA
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {"codex programs", "Codex", {"Programs/Codex/Codex.exe", "OpenAI/Codex/Codex.exe"}, "Programs/Codex/Codex.exe"},
      {"codex vendor folder", "codex", {"OpenAI/Codex/Codex.exe"}, "OpenAI/Codex/Codex.exe"},
      {"claude in capitals", "CLAUDE", {"Anthropic/Claude/Claude.exe", "Claude/Claude.exe"},
       "Anthropic/Claude/Claude.exe"},
      {"claude own folder", "Claude", {"Claude/Claude.exe"}, "Claude/Claude.exe"},
      {"versioned folders by name, greatest first",
       "Claude",
       {"AnthropicClaude/app-1.0.9/Claude.exe", "AnthropicClaude/app-1.0.10/Claude.exe"},
       "AnthropicClaude/app-1.0.9/Claude.exe"},
      {"fixed places before versioned folders",
       "Claude",
       {"AnthropicClaude/app-9/Claude.exe", "Claude/Claude.exe"},
       "Claude/Claude.exe"},
      {"other apps have no known places", "Cursor", {"Programs/Cursor/Cursor.exe"}, std::nullopt},
      {"a folder is no executable", "Codex", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    fs::remove_all(local_);
    fs::create_directories(local_);
    for (const auto& f : c.files) write_file(local_ / f, "MZ");
    // A folder of the executable's name is never a hit.
    if (c.files.empty()) fs::create_directories(local_ / "Programs/Codex/Codex.exe");
    const auto entry = search(c.app, context(Platform::Windows));
    if (!c.found) {
      EXPECT_FALSE(entry.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(entry.has_value()) << c.name;
    EXPECT_EQ(entry->path, (local_ / *c.found).string()) << c.name;
    EXPECT_EQ(entry->app_name, c.app);
    EXPECT_EQ(entry->source, "windows_known_location");
    EXPECT_EQ(entry->source_label, "Windows known location");
  }
}

TEST_F(DesktopSearchTest, WindowsWithoutLocalAppData) {
  write_file(local_ / "Claude/Claude.exe", "MZ");
  auto ctx = context(Platform::Windows);
  ctx.local_app_data = std::nullopt;
  EXPECT_TRUE(dd::windows_application_candidate_paths("Claude", ctx).empty());
  EXPECT_FALSE(search("Claude", ctx).has_value());
}

TEST_F(DesktopSearchTest, VersionedFoldersSkipFilesAndSortByName) {
  fs::create_directories(local_ / "AC/app-1.0.9");
  fs::create_directories(local_ / "AC/app-1.0.10");
  fs::create_directories(local_ / "AC/app-2");
  write_file(local_ / "AC/app-3", "a file");
  using P = std::vector<fs::path>;
  EXPECT_EQ(dd::versioned_child_exe_paths(local_ / "AC", "Claude.exe"),
            (P{local_ / "AC/app-2/Claude.exe", local_ / "AC/app-1.0.9/Claude.exe", local_ / "AC/app-1.0.10/Claude.exe"}));
  EXPECT_TRUE(dd::versioned_child_exe_paths(local_ / "missing", "Claude.exe").empty());
}

TEST_F(DesktopSearchTest, ScanOnThisBuildsPlatformFindsNothingToScan) {
  fake_tool("mdfind", "echo /V/Claude.app");
  fake_tool("powershell.exe", "echo App");
  const auto file = common::runtime::block_on(dd::scan_desktop_apps(context(Platform::Linux)));
  const auto json = dd::to_json(file);
  EXPECT_EQ(json["apps"], nlohmann::ordered_json::object());
  EXPECT_EQ(json["platform"], "linux");
  EXPECT_EQ(json["schemaVersion"], 1);
  EXPECT_FALSE(ran("mdfind"));
  EXPECT_FALSE(ran("powershell.exe"));
}

TEST_F(DesktopSearchTest, ScanWritesTheExactDocument) {
  fs::create_directories(root_ / "Applications/Claude.app");
  fake_tool("mdfind", "exit 0");
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const auto file = common::runtime::block_on(dd::scan_desktop_apps(context(Platform::MacOS)));
  EXPECT_GE(file.scanned_at_unix_ms, static_cast<std::uint64_t>(before));
  const std::string expected =
      R"({"schemaVersion":1,"platform":"macos","scannedAtUnixMs":)" + std::to_string(file.scanned_at_unix_ms) +
      R"(,"apps":{"claude-desktop":{"installed":true,"launchCommand":"open -a Claude","entry":{"appName":"Claude",)"
      R"("path":")" + (root_ / "Applications/Claude.app").string() +
      R"(","source":"macos_applications_dir","sourceLabel":"macOS Applications directory"}},)"
      R"("codex-desktop":{"installed":false,"launchCommand":"open -a Codex"}}})";
  EXPECT_EQ(common::record::dump(dd::to_json(file)), expected);
}

TEST_F(DesktopSearchTest, ScanOnWindowsUsesTheStartProcessName) {
  fake_tool("powershell.exe", "exit 0");
  write_file(local_ / "OpenAI/Codex/Codex.exe", "MZ");
  const auto file = common::runtime::block_on(dd::scan_desktop_apps(context(Platform::Windows)));
  ASSERT_EQ(file.apps.size(), 2u);
  const auto& claude = file.apps.at("claude-desktop");
  EXPECT_EQ(claude.launch_command, "Start-Process Claude");
  EXPECT_FALSE(claude.installed());
  const auto& codex = file.apps.at("codex-desktop");
  EXPECT_EQ(codex.launch_command, "Start-Process Codex");
  ASSERT_TRUE(codex.installed());
  EXPECT_EQ(codex.entry->path, (local_ / "OpenAI/Codex/Codex.exe").string());
  EXPECT_EQ(codex.entry->app_name, "Codex");
}

}  // namespace
