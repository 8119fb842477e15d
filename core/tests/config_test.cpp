/*
 * Checks where the data directory lives, how the default settings.json is created once and then
 * left alone, and how parse_settings turns each JSON key, with its aliases and fallbacks, into
 * Config fields. Each test points HOME at a temporary directory through ScopedEnv, so every path
 * resolves below it. Most checks loop over a table of inputs and stream the input into the failure
 * message, so a failing row names itself. The full-disk test needs a private /tmp and mounts a
 * tiny tmpfs there, so it returns early anywhere else.
 */
#include "config/config.hpp"
#include "testing/fixtures.hpp"
#include "testing/log_capture.hpp"
#include "testing/namespaces.hpp"
#include "testing/private_tmp.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace common::config;
using common::tunnels::TunnelProvider;
using korvane_testing::mode_of;
using korvane_testing::ScopedEnv;
using korvane_testing::TempDir;

// The exact bytes of a fresh settings.json: 1 + 1 + 2 + 12 + 1 + 1 + 2 + 1 + 1 = 22 characters,
// with both line breaks inside the braces.
constexpr std::string_view kDefaultSettings = "{\n  \"workspaces\": []\n}";


// A temporary home directory for one test.
struct Home {
  // Declared before home because home reads dir.path(), and members are built in declaration
  // order.
  TempDir dir{"korvane-home"};
  ScopedEnv home{"HOME", dir.path().string()};
  // USERPROFILE is unset so that HOME alone decides the home directory (HOME is tried first, then
  // USERPROFILE).
  ScopedEnv profile{"USERPROFILE", std::nullopt};
};

TEST(Config, FirstLoadCreatesTheDataDirectoryAndDefaultSettings) {
  korvane_testing::LogCapture log;
  Home h;
  // With a zero umask nothing strips bits from a 0666 create, so a 0600 result shows the mode is
  // set on purpose.
  auto old_umask = ::umask(0);  // the file must still be 0600, not 0666
  auto cfg = ensure_loaded();
  ::umask(old_umask);
  fs::path data = h.dir / ".korvane";
  EXPECT_TRUE(fs::is_directory(data / "workspaces"));
  EXPECT_TRUE(fs::is_directory(data / "state"));
  EXPECT_EQ(korvane_testing::read_file(data / "settings.json"), kDefaultSettings);
  EXPECT_EQ(fs::file_size(data / "settings.json"), 22u);  // no line break at the end
  EXPECT_EQ(mode_of(data / "settings.json"), 0600u);
  EXPECT_TRUE(cfg->workspaces.empty());
  EXPECT_EQ(cfg->default_agent, "claude");
  // Equality of the two handles checks that the second call hands back the same loaded object and
  // does not read the file again.
  EXPECT_EQ(ensure_loaded(), cfg);  // cached
  // Exactly one log line is expected, so the cached second call logged nothing more.
  EXPECT_EQ(log.messages(), std::vector<std::string>{"[Korvane] Creating default settings.json at \"" +
                                                     (data / "settings.json").string() + "\""});
  EXPECT_EQ(log.events().at(0).module, "common::config");
}

TEST(Config, ExistingSettingsAreNeverRewritten) {
  Home h;
  // Empty, unparsable and valid texts are all kept byte for byte, and the 0644 mode stays, so an
  // existing file is never recreated with 0600.
  for (std::string_view text : {"", "not json", "{\"workspaces\": [\"~/w\"]}"}) {
    korvane_testing::write_file(h.dir / ".korvane/settings.json", text, 0644);
    init_data_dir();
    EXPECT_EQ(korvane_testing::read_file(h.dir / ".korvane/settings.json"), text);
    EXPECT_EQ(mode_of(h.dir / ".korvane/settings.json"), 0644u);
  }
  // The file still holds the last text of the loop; its "~/w" is expanded against HOME.
  EXPECT_EQ(load_settings_from(h.dir / ".korvane/settings.json").workspaces,
            std::vector<fs::path>{h.dir / "w"});
  // A missing closing brace makes the whole file unreadable, so the codex value is ignored and the
  // default agent is used.
  korvane_testing::write_file(h.dir / ".korvane/settings.json", "{\"default_agent\": \"codex\"", 0644);
  EXPECT_EQ(load_settings_from(h.dir / ".korvane/settings.json").default_agent, "claude");
  EXPECT_EQ(load_settings_from(h.dir / "missing.json").default_agent, "claude");
}

TEST(Config, APlantedLinkIsNotFollowed) {
  korvane_testing::LogCapture log;
  Home h;
  fs::create_directories(h.dir / ".korvane");
  // If the create followed the link, "elsewhere" would appear, as checked below.
  fs::create_symlink(h.dir / "elsewhere", h.dir / ".korvane/settings.json");  // dangling
  init_data_dir();
  EXPECT_FALSE(fs::exists(h.dir / "elsewhere"));
  auto m = log.messages();
  ASSERT_EQ(m.size(), 2u);
  // The text comes from the failed create itself: the name was already taken by the link, so
  // nothing was written through it.
  EXPECT_EQ(m[1], "[Korvane] Failed to write settings.json: File exists");
}

// On a full disk the default settings file is not made at all, rather than
// left empty for good (an existing file is never rewritten); once there is
// room it is made whole. Runs in a mount namespace with a 64 KiB tmpfs.
TEST(Config, DefaultSettingsAreWholeOrAbsentOnAFullDisk) {
  // Mounting is only done inside a private /tmp namespace, so the shared /tmp is never touched.
  if (!korvane_testing::in_private_tmp()) return;
  ASSERT_TRUE(korvane_testing::mount_tmpfs("/tmp/small", "64k"));
  ScopedEnv home("HOME", "/tmp/small/home");
  fs::create_directories("/tmp/small/home");
  // fill_up takes the tmpfs's remaining space, so writing settings.json fails with ENOSPC.
  ASSERT_TRUE(korvane_testing::fill_up("/tmp/small/fill"));
  {
    korvane_testing::LogCapture log;
    init_data_dir();
    EXPECT_FALSE(fs::exists("/tmp/small/home/.korvane/settings.json"));
    // Only the two directories remain: no empty or partial settings file is left behind that would
    // later count as an existing file.
    EXPECT_EQ(korvane_testing::entries_of("/tmp/small/home/.korvane"),
              (std::vector<std::string>{"state", "workspaces"}));
    auto m = log.messages();
    EXPECT_NE(std::find(m.begin(), m.end(), "[Korvane] Failed to write settings.json: No space left on device"),
              m.end());
  }
  // Once space is freed, a second init finds no settings file and writes the whole default with
  // mode 0600.
  fs::remove("/tmp/small/fill");
  init_data_dir();
  EXPECT_EQ(korvane_testing::read_file("/tmp/small/home/.korvane/settings.json"), kDefaultSettings);
  EXPECT_EQ(mode_of("/tmp/small/home/.korvane/settings.json"), 0600u);
}

TEST(Config, DataDirectoryThatCannotBeCreatedIsLogged) {
  korvane_testing::LogCapture log;
  Home h;
  // A regular file at the data directory's name makes the directory create fail.
  korvane_testing::write_file(h.dir / ".korvane", "a file", 0644);
  init_data_dir();
  auto m = log.messages();
  ASSERT_EQ(m.size(), 1u);
  // rfind with position 0 is a prefix test: the system's error text after ": " is not pinned.
  EXPECT_EQ(m[0].rfind("[Korvane] Failed to create data dir \"" + (h.dir / ".korvane").string() + "\": ", 0), 0u)
      << m[0];
}

// Only an absolute path names a home: an empty or relative HOME or
// USERPROFILE counts as unset, so nothing lands below the working directory.
TEST(Config, HomeDirectoryComesFromHomeThenUserprofileThenTmp) {
  // Each row gives HOME, USERPROFILE, the expected home and whether it is the /tmp fallback; "./h"
  // shows that a relative value with a dot counts as unset too.
  struct Case {
    std::optional<std::string> home, userprofile;
    std::string expected;
    bool fallback;
  } cases[] = {
      {"/h", "/u", "/h", false},
      {"", "/u", "/u", false},
      {"rel", "/u", "/u", false},
      {"./h", "/u", "/u", false},
      {std::nullopt, "/u", "/u", false},
      {std::string("/bad\xff"), "/u", "/u", false},
      {std::nullopt, std::nullopt, "/tmp", true},
      {"", std::nullopt, "/tmp", true},
      {"rel", "", "/tmp", true},
      {std::nullopt, "rel", "/tmp", true},
  };
  for (const auto& c : cases) {
    ScopedEnv a("HOME", c.home);
    ScopedEnv b("USERPROFILE", c.userprofile);
    SCOPED_TRACE(c.home.value_or("(unset)") + " / " + c.userprofile.value_or("(unset)"));
    EXPECT_EQ(home_dir(), fs::path(c.expected));
    EXPECT_EQ(home_is_fallback(), c.fallback);
    // The data and state directories derive from the chosen home even when it is the /tmp
    // fallback.
    EXPECT_EQ(data_dir(), fs::path(c.expected) / ".korvane");
    EXPECT_EQ(state_dir(), fs::path(c.expected) / ".korvane" / "state");
  }
}

// Only a real directory with mode 0700 passes: a world-writable one, a link to a private one, a
// regular file and a missing path all fail, so the link is judged itself and not followed.
TEST(Config, OnlyAPrivateDirectoryIsTrustedInTheSharedFallback) {
  TempDir dir;
  fs::create_directory(dir / "mine");
  ::chmod((dir / "mine").c_str(), 0700);
  fs::create_directory(dir / "open");
  ::chmod((dir / "open").c_str(), 0777);
  fs::create_directory_symlink(dir / "mine", dir / "link");
  korvane_testing::write_file(dir / "file", "", 0600);
  EXPECT_TRUE(is_private_dir(dir / "mine"));
  EXPECT_FALSE(is_private_dir(dir / "open"));
  EXPECT_FALSE(is_private_dir(dir / "link"));
  EXPECT_FALSE(is_private_dir(dir / "file"));
  EXPECT_FALSE(is_private_dir(dir / "missing"));
}

// Only a lone "~" or a "~/" prefix expands; "~user" forms and a "~" later in the path stay as
// written, and "~/" keeps its trailing slash.
TEST(Config, ExpandHome) {
  ScopedEnv home("HOME", "/home/me");
  struct Case {
    std::string in;
    fs::path out;
  } cases[] = {{"~", "/home/me"},       {"~/", "/home/me/"},         {"~/a/b", "/home/me/a/b"},
               {"~bob/x", "~bob/x"},     {"/abs/~/x", "/abs/~/x"},    {"rel", "rel"}};
  for (const auto& c : cases) EXPECT_EQ(expand_home(c.in), c.out) << c.in;
}

// Both parsers trim whitespace and ignore case; an unknown or empty value falls back to System or
// None.
TEST(Config, ToolchainModeAndTunnelProviderFromText) {
  struct Mode {
    std::string text;
    ToolchainMode::Value mode;
  } modes[] = {{"  MANAGED \t", ToolchainMode::Managed}, {"KORVANE", ToolchainMode::Managed},
               {"korvane_managed", ToolchainMode::Managed}, {"managed-plus", ToolchainMode::System},
               {"", ToolchainMode::System}, {"system", ToolchainMode::System},
               // only ASCII letters are lower-cased here
               {"MANAGE\xE2\x84\xAA", ToolchainMode::System}};
  for (const auto& m : modes) EXPECT_EQ(ToolchainMode::from_config(m.text), m.mode) << m.text;

  struct Provider {
    std::string text;
    TunnelProvider::Value provider;
  } providers[] = {{" NGROK ", TunnelProvider::Ngrok}, {"Cloudflare", TunnelProvider::Cloudflare},
                   {"localtunnel", TunnelProvider::Localtunnel}, {"frp", TunnelProvider::None},
                   {"", TunnelProvider::None},
                   // full lower-casing: KELVIN SIGN becomes "k"
                   {"NGRO\xE2\x84\xAA", TunnelProvider::Ngrok}};
  for (const auto& p : providers) EXPECT_EQ(TunnelProvider::from_config(p.text), p.provider) << p.text;
}

TEST(Config, ReadsTunnelAndToolchainKeys) {
  // The ngrok auth token keeps its spaces while the domain is trimmed; an empty string and a
  // non-string hostname both read as unset.
  auto c = parse_settings(R"({"tunnel": {"provider": " NGROK ", "ngrok": {"auth_token": " tok ", "domain": " d.example "},
      "cloudflare": {"tunnel_token": "", "hostname": 5}}, "startkit": {"toolchain_mode": " Managed "}})");
  EXPECT_EQ(c.tunnel_provider, TunnelProvider::Ngrok);
  EXPECT_EQ(c.ngrok_auth_token, " tok ");
  EXPECT_EQ(c.ngrok_domain, "d.example");
  EXPECT_EQ(c.cloudflare_tunnel_token, std::nullopt);
  EXPECT_EQ(c.cloudflare_hostname, std::nullopt);
  EXPECT_EQ(c.toolchain_mode, ToolchainMode::Managed);

  // A non-string value, a missing key, a non-object root and an empty object all give System.
  for (std::string_view text : {R"({"startkit": {"toolchain_mode": true}})", R"({"startkit": {}})", "[1]", "{}"}) {
    EXPECT_EQ(parse_settings(text).toolchain_mode, ToolchainMode::System) << text;
  }
}

// Entries that are not strings or are blank are dropped, the rest trimmed and expanded, and
// repeats are kept. default_workspace is appended unless it matches a listed path after
// normalizing ("~/p/" against /home/me/p). working_dir is used only when workspaces is absent, a
// null workspaces list gives an empty list, and "/d/." adds nothing beside "/d".
TEST(Config, WorkspaceList) {
  ScopedEnv home("HOME", "/home/me");
  struct Case {
    std::string json;
    std::vector<fs::path> expected;
  } cases[] = {
      {R"({"workspaces": ["~/p", 3, "  ", " ~/p "], "default_workspace": "~/p/", "working_dir": "/w"})",
       {"/home/me/p", "/home/me/p"}},
      {R"({"workspaces": ["~/p"], "default_workspace": " /q "})", {"/home/me/p", "/q"}},
      {R"({"working_dir": "/w"})", {"/w"}},
      {R"({"workspaces": null, "working_dir": "/w"})", {}},
      {R"({"workspaces": "~/p", "default_workspace": "/d"})", {"/d"}},
      {R"({"default_workspace": "/d", "working_dir": "/d/."})", {"/d"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_settings(c.json).workspaces, c.expected) << c.json;
}

// When a key has two spellings or places, the first one present wins even if its value has the
// wrong type, and the field then keeps its default.
TEST(Config, FirstNameHidesTheSecondWhateverItHolds) {
  struct Case {
    std::string json;
    std::optional<std::string> preview;
  } cases[] = {
      {R"({"preview_base_url": 5, "tunnel": {"preview_base_url": "x"}})", std::nullopt},
      {R"({"tunnel": {"preview_base_url": "  https://p  "}})", "https://p"},
      {R"({"preview_base_url": " a ", "tunnel": {"preview_base_url": "b"}})", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_settings(c.json).preview_base_url, c.preview) << c.json;

  auto flags = parse_settings(R"({"integrations": {"mcp_auto_install": "no", "auto_install_mcp": false,
      "auto_install_skills": false}, "im_agent": 1, "im": {"agent": {"auto_continue_last_session": false}},
      "tmux": {"detach_others": false}})");
  // "mcp_auto_install": "no" is not a bool, yet it hides "auto_install_mcp": false, so the default
  // true remains.
  EXPECT_TRUE(flags.mcp_auto_install);
  EXPECT_FALSE(flags.skill_auto_install);
  EXPECT_TRUE(flags.auto_continue_last_session);
  EXPECT_FALSE(flags.tmux_detach_others);
  EXPECT_FALSE(parse_settings(R"({"im": {"agent": {"auto_continue_last_session": false}}})").auto_continue_last_session);
}

// The defaults are enabled, 10 retries and a 10 second delay. A null max means no limit, and a
// zero delay is raised to 1. Negative, fractional, float-typed and string values fall back to the
// defaults, as does a retry_429 that is not an object. rate_limit_retry, retries and delay are
// accepted spellings. "bridge" is read only when api_bridge is absent, so a null api_bridge gives
// defaults. The top of the 64-bit unsigned range is kept exactly.
TEST(Config, RetryPolicy) {
  struct Case {
    std::string json;
    bool enabled;
    std::optional<std::uint64_t> max;
    std::uint64_t delay;
  } cases[] = {
      {"{}", true, 10, 10},
      {R"({"api_bridge": {"retry_429": {"max_retries": null, "delay_seconds": 0}}})", true, std::nullopt, 1},
      {R"({"api_bridge": {"retry_429": {"max_retries": 0, "delay_seconds": 3}}})", true, 0, 3},
      {R"({"api_bridge": {"retry_429": {"max_retries": -1, "delay_seconds": 1.5}}})", true, 10, 10},
      {R"({"api_bridge": {"retry_429": {"max_retries": 2.0, "delay_seconds": "5"}}})", true, 10, 10},
      {R"({"api_bridge": {"retry_429": {"max_retries": "3"}}})", true, 10, 10},
      {R"({"api_bridge": {"retry_429": 7}})", true, 10, 10},
      {R"({"api_bridge": {"rate_limit_retry": {"enabled": false, "retries": 4, "delay": 2}}})", false, 4, 2},
      {R"({"bridge": {"retry_429": {"retries": 5}}})", true, 5, 10},
      {R"({"api_bridge": null, "bridge": {"retry_429": {"max_retries": 5}}})", true, 10, 10},
      {R"({"api_bridge": {"retry_429": {"max_retries": 18446744073709551615}}})", true, 18446744073709551615ull, 10},
  };
  for (const auto& c : cases) {
    auto r = parse_settings(c.json).retry_429;
    EXPECT_EQ(r.enabled, c.enabled) << c.json;
    EXPECT_EQ(r.max_retries, c.max) << c.json;
    EXPECT_EQ(r.delay_seconds, c.delay) << c.json;
  }
}

// A trimmed url turns the proxy on unless enabled is false. http_proxy hides url, and an empty one
// gives no url and leaves the proxy off. enabled true alone is kept, with no url. A proxy that is
// not an object gives the defaults.
TEST(Config, ProxySettings) {
  struct Case {
    std::string json;
    std::optional<std::string> url, no_proxy;
    bool enabled;
  } cases[] = {
      {"{}", std::nullopt, std::nullopt, false},
      {R"({"proxy": {"url": " http://p:1 "}})", "http://p:1", std::nullopt, true},
      {R"({"proxy": {"url": "http://p:1", "enabled": false}})", "http://p:1", std::nullopt, false},
      {R"({"proxy": {"url": "http://p:1", "http_proxy": ""}})", std::nullopt, std::nullopt, false},
      {R"({"proxy": {"http_proxy": "h", "no_proxy": " localhost "}})", "h", "localhost", true},
      {R"({"proxy": {"enabled": true}})", std::nullopt, std::nullopt, true},
      {R"({"proxy": "http://p"})", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto p = parse_settings(c.json).proxy;
    EXPECT_EQ(p.url, c.url) << c.json;
    EXPECT_EQ(p.no_proxy, c.no_proxy) << c.json;
    EXPECT_EQ(p.enabled, c.enabled) << c.json;
  }
}

TEST(Config, ChannelsAndDefaultAgent) {
  // Channels default to an empty object; an explicit null stays null, and an object is passed
  // through unchanged.
  EXPECT_EQ(parse_settings("{}").channels, nlohmann::json::object());
  EXPECT_TRUE(parse_settings(R"({"channels": null})").channels.is_null());
  EXPECT_EQ(parse_settings(R"({"channels": {"a": [1, "x"]}})").channels, nlohmann::json::parse(R"({"a": [1, "x"]})"));
  // default_agent is trimmed, and a blank value falls back to "claude".
  EXPECT_EQ(parse_settings(R"({"default_agent": " codex "})").default_agent, "codex");
  EXPECT_EQ(parse_settings(R"({"default_agent": "  "})").default_agent, "claude");
  // A byte order mark or trailing text makes the file unreadable: defaults.
  EXPECT_EQ(parse_settings("\xEF\xBB\xBF{\"default_agent\": \"codex\"}").default_agent, "claude");
  EXPECT_EQ(parse_settings("{\"default_agent\": \"codex\"} x").default_agent, "claude");
  // A repeated key keeps its later value.
  EXPECT_EQ(parse_settings(R"({"default_agent": "a", "default_agent": "b"})").default_agent, "b");
}

}  // namespace

namespace {

// enabled_agents defaults to the whole catalog when the key is missing, null or not an array. An
// empty array enables none. Unknown names and non-strings are dropped, and the rest are trimmed
// and matched case-insensitively through aliases to catalog names, with repeats kept.
TEST(Config, AgentNamesResolveThroughTheCatalog) {
  using common::config::parse_settings;
  const std::vector<std::string> all{"claude", "claude-desktop", "codex", "codex-desktop"};
  struct Case {
    std::string json;
    std::vector<std::string> enabled;
  } cases[] = {
      {"{}", all},
      {R"({"enabled_agents": "codex"})", all},
      {R"({"enabled_agents": null})", all},
      {R"({"enabled_agents": []})", {}},
      {R"({"enabled_agents": ["nobody", 3]})", {}},
      {R"({"enabled_agents": [" CODEX ", "claude-app", "openai-codex", "Claude-Code"]})",
       {"codex", "claude-desktop", "codex", "claude"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_settings(c.json).enabled_agents, c.enabled) << c.json;
  EXPECT_EQ(common::config::Config::defaults().enabled_agents, all);

  // Profile keys resolve through the same aliases, unknown keys stay as written, and values are
  // trimmed; blank or non-string values drop their entry.
  auto profiles = parse_settings(R"({"default_profiles": {"claude-code": " work ", "Claude": "home", "other": " x ",
      "codex": "  ", "openai-codex": 5, "codex-app": "d"}})")
                      .default_profiles;
  // "Claude" sorts before "claude-code": the later one wins for "claude".
  EXPECT_EQ(profiles, (std::map<std::string, std::string>{{"claude", "work"}, {"codex-desktop", "d"}, {"other", "x"}}));
}

}  // namespace
