// The agent preferences file.
#include "agent_state/prefs.hpp"

#include "testing/fixtures.hpp"
#include "testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

namespace as = common::agent_state;
namespace fs = std::filesystem;
using std::nullopt;

// Parses text and, on failure, records a test failure with the error chain and returns a default
// file so later checks still run.
as::AgentsPrefsFile parse_ok(std::string_view text) {
  auto r = as::parse_prefs(text);
  EXPECT_TRUE(r) << text << " -> " << (r ? "" : r.error().full());
  return r ? *r : as::AgentsPrefsFile{};
}

TEST(PrefsReader, AcceptedDocuments) {
  // executablePath alone resolves to a manual preference for that path.
  auto p = parse_ok(R"({"agents":{"claude":{"executablePath":"/opt/claude"}}})");
  EXPECT_EQ(as::resolve_agent_executable(p, "claude"), as::AgentExecutablePreference::manual("/opt/claude"));

  // The object form of executable needs only path; the other fields take manual defaults: source
  // manual_path, label Manual path, rank 0.
  p = parse_ok(R"({"agents":{"codex":{"executable":{"path":"/usr/bin/codex"}}}})");
  EXPECT_EQ(p.agents.at("codex").executable,
            (as::AgentExecutablePreference{"/usr/bin/codex", nullopt, nullopt, "manual_path", "Manual path", 0,
                                           nullopt}));

  // The array form lists the fields in declaration order; 4294967295, the largest 32-bit unsigned
  // value, is still an accepted rank.
  p = parse_ok(R"({"agents":{"codex":{"executable":["/a","/r","1.0","npm_global","npm",4294967295,"@p"]}}})");
  EXPECT_EQ(p.agents.at("codex").executable,
            (as::AgentExecutablePreference{"/a", "/r", "1.0", "npm_global", "npm", 4294967295u, "@p"}));

  // A proxy key fills the bridge map, so the two names denote the same field.
  p = parse_ok(R"({"profileConnections":{"p":{"x":{"proxy":{"relay":{"enabled":true,"headers":{"k":"v"},)"
               R"("models":[{"capabilities":{"imageInput":true,"file_input":true}}]}}}}}})");
  const auto& bridge = p.profile_connections.at("p").at("x").bridge.at("relay");
  EXPECT_TRUE(bridge.enabled);
  EXPECT_EQ(bridge.headers.at("k"), "v");
  ASSERT_EQ(bridge.models.size(), 1u);
  EXPECT_FALSE(bridge.models[0].capabilities.image_input);  // camelCase key skipped
  EXPECT_TRUE(bridge.models[0].capabilities.file_input);

  // A repeated agent key keeps the later value.
  p = parse_ok(R"({"agents":{"codex":{"executablePath":"/first"},"codex":{"executablePath":"/second"}}})");
  EXPECT_EQ(p.agents.at("codex").executable_path, "/second");

  // The whole document may be an array: selected agent, a null slot, default profile id, then the
  // agents map. An explicit null executable reads as nullopt, and white space after the array is
  // allowed.
  p = parse_ok(R"(["sel",null,"prof",{"codex":{"executable":null,"launchArgs":{"terminal":["-x"]}}}])" "\n ");
  EXPECT_EQ(p.selected_agent, "sel");
  EXPECT_EQ(p.default_profile_id, "prof");
  EXPECT_EQ(p.agents.at("codex").executable, nullopt);
  EXPECT_EQ(p.agents.at("codex").launch_args.terminal, std::vector<std::string>{"-x"});

  EXPECT_EQ(parse_ok("{}"), as::AgentsPrefsFile{});
}

// Each case must fail with a root message starting as expected, and the full message must name a
// line but never include the sk-secret marker, which appears only in values from the file. Errors
// therefore describe types, lengths and positions, not content.
TEST(PrefsReader, RejectedDocumentsNeverQuoteTheFile) {
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing"},
      {"\xEF\xBB\xBF{}", "unexpected byte order mark"},
      {"{} // note", "trailing characters"},
      {R"({"agents":{},})", "syntax error"},
      {R"({"agents":{"codex":{"executable":{"version":"sk-secret-1"}}}})", "missing field `path`"},
      {R"({"agents":{"codex":{"executable":{"path":"/a","rank":-1}}}})", "invalid value"},
      {R"({"agents":{"codex":{"executable":{"path":"/a","rank":4294967296}}}})", "invalid value"},
      {R"({"agents":{"codex":{"executable":{"path":"/a","rank":1.5}}}})", "invalid type: floating point"},
      {R"({"agents":{"codex":{"executable":{"path":"/a","source":null}}}})", "invalid type: null"},
      {R"({"agents":{"codex":{"launchArgs":null}}})", "invalid type: null"},
      {R"({"agents":null})", "invalid type: null"},
      {R"({"agents":{"codex":{"executable":"sk-secret-1"}}})", "invalid type: string, expected struct AgentExecutablePreference"},
      {R"({"profileConnections":{"p":{"x":{"bridge":{},"proxy":{}}}}})", "duplicate field `bridge`"},
      {R"({"profileConnections":{"p":{"x":{"proxy":{},"proxy":{}}}}})", "duplicate field `bridge`"},
      {R"({"profileConnections":{"p":7}})", "invalid type: integer"},
      {R"({"profileConnections":{"p":{"x":{"bridge":{"r":{"headers":{"Authorization":["Bearer sk-secret-1"]}}}}}}})",
       "invalid type: sequence"},
      {R"({"profileConnections":{"p":{"x":{"bridge":{"r":{"models":[{"capabilities":null}]}}}}}})",
       "invalid type: null"},
      {R"({"profileConnections":{"p":{"x":{"bridge":{"r":{"enabled":null}}}}}})", "invalid type: null"},
      {R"(["a","b","c",{},{},"sk-secret-1"])", "invalid length 6"},
      {R"({"agents":{"codex":{"executable":[]}}})", "invalid length 0"},
      {R"({"headers":{"Authorization":"Bearer sk-secret-1)", "EOF while parsing"},
  };
  // Rules shown: bridge and proxy count as one field, so repeating either is a duplicate; rank
  // must be a non-negative integer below 4294967296; null is refused for source, launchArgs,
  // agents, capabilities and enabled; header values must be strings; a top-level array of 6 is too
  // long.
  for (const auto& c : cases) {
    auto r = as::parse_prefs(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().root().starts_with(c.error)) << c.text << " -> " << r.error().full();
    EXPECT_EQ(r.error().full().find("sk-secret"), std::string::npos) << r.error().full();
    EXPECT_NE(r.error().full().find(" at line "), std::string::npos) << r.error().full();
  }
}

// For ids known to the catalog, the lookup trims, case-folds and follows aliases to the catalog
// id, then reads only that key. Every spelling here, claude-code included, gives /c, and the
// Claude and claude-code entries in the file are never used.
TEST(PrefsReader, CatalogAgentsAreFoundThroughTheirAliases) {
  const auto p = parse_ok(R"({"agents":{"claude":{"executablePath":"/c"},"Claude":{"executablePath":"/upper"},)"
                          R"("claude-code":{"executablePath":"/alias"}}})");
  const struct {
    const char* id;
    std::optional<std::string> path;
  } cases[] = {
      {"claude", "/c"}, {"CLAUDE", "/c"}, {"  Claude\t", "/c"}, {"claude-code", "/c"}, {"Claude-Code", "/c"},
      {"codex", nullopt}, {"openai-codex", nullopt},
  };
  for (const auto& c : cases) {
    const auto r = as::resolve_agent_executable(p, c.id);
    // Compares only the path, so a missing result reads as nullopt.
    EXPECT_EQ(r ? std::optional<std::string>(r->path) : nullopt, c.path) << c.id;
  }
}

// A non-empty executable object wins over executablePath. An empty object path falls back to
// executablePath, and when both are empty or absent the result is nullopt.
TEST(PrefsReader, ExecutableChoice) {
  const auto p = parse_ok(R"({"agents":{)"
                          R"("both":{"executable":{"path":"/e","source":"npm_global","sourceLabel":"npm","rank":3},)"
                          R"("executablePath":"/m"},)"
                          R"("emptyExecutable":{"executable":{"path":""},"executablePath":"/m"},)"
                          R"("allEmpty":{"executable":{"path":""},"executablePath":""},)"
                          R"("nothing":{"workspace":"/w"},)"
                          R"("tilde":{"executablePath":"~/bin/tool"},)"
                          R"(" Spaced ":{"executablePath":"/spaced"}}})");
  const struct {
    const char* id;
    std::optional<as::AgentExecutablePreference> expected;
  } cases[] = {
      {"both", as::AgentExecutablePreference{"/e", nullopt, nullopt, "npm_global", "npm", 3, nullopt}},
      {"emptyExecutable", as::AgentExecutablePreference::manual("/m")},
      {"allEmpty", nullopt},
      {"nothing", nullopt},
      {"missing", nullopt},
      {"tilde", as::AgentExecutablePreference::manual("~/bin/tool")},  // never expanded
      {" Spaced ", as::AgentExecutablePreference::manual("/spaced")},  // unknown ids are looked up verbatim
      {"spaced", nullopt},
  };
  // An entry whose only setting is a workspace has no path, so it resolves to nullopt.
  for (const auto& c : cases) EXPECT_EQ(as::resolve_agent_executable(p, c.id), c.expected) << c.id;
}

// Points HOME at a temporary directory so prefs_path lands under it; dir, home and env_home must
// stay in this declaration order because each initializer uses the one before.
class PrefsFile : public ::testing::Test {
 protected:
  void write(std::string_view text) { korvane_testing::write_file(home / ".korvane" / "agents.json", text); }
  korvane_testing::TempDir dir;
  fs::path home = dir / "home";
  korvane_testing::ScopedEnv env_home{"HOME", home.native()};
};

// read_prefs returns the default file for every case here. Only content that fails to parse logs;
// a missing file, bytes that are not UTF-8 and a directory at the path stay silent.
TEST_F(PrefsFile, UnusableFilesGiveDefaultsAndOnlyMalformedOnesLog) {
  EXPECT_EQ(as::prefs_path(), home / ".korvane" / "agents.json");
  const struct {
    const char* name;
    std::optional<std::string> text;  // nothing: no file
    bool warns;
  } cases[] = {
      {"no file", nullopt, false},
      {"empty object", "{}", false},
      {"not UTF-8", "{\"agents\":{\"codex\":{\"executablePath\":\"/\xff\"}}}", false},
      {"empty file", "", true},
      {"secret in a wrong-typed value",
       R"({"profileConnections":{"p":{"x":{"bridge":{"r":{"headers":{"Authorization":{"token":"sk-secret-1"}}}}}}}})",
       true},
  };
  // The capture keeps every event across cases, so seen holds the count so far and each case may
  // add at most one.
  korvane_testing::LogCapture log;
  std::size_t seen = 0;
  for (const auto& c : cases) {
    // Removing home clears the previous case's file; the no file case then writes nothing.
    fs::remove_all(home);
    if (c.text) write(*c.text);
    EXPECT_EQ(as::read_prefs(), as::AgentsPrefsFile{}) << c.name;
    const auto events = log.events();
    ASSERT_EQ(events.size(), seen + (c.warns ? 1 : 0)) << c.name;
    if (c.warns) {
      const auto& e = events.back();
      EXPECT_EQ(e.level, common::logging::Level::Warn);
      // The warning names the file, gives a position and ends by saying defaults are used, without
      // echoing the wrong-typed value.
      EXPECT_TRUE(e.message.starts_with("[launcher] agents.json parse error: ")) << e.message;
      EXPECT_NE(e.message.find(" at line "), std::string::npos) << e.message;
      EXPECT_TRUE(e.message.ends_with(" - using default")) << e.message;
      EXPECT_EQ(e.message.find("sk-secret"), std::string::npos) << e.message;
    }
    seen = events.size();
  }
  fs::remove_all(home);
  // Reading a directory yields defaults silently, unlike a malformed file.
  fs::create_directories(as::prefs_path());  // a directory where the file should be
  EXPECT_EQ(as::read_prefs(), as::AgentsPrefsFile{});
  EXPECT_EQ(log.events().size(), seen);
}

// read_prefs keeps no cache: each call reads the file as it is now, so a rewrite between calls is
// seen at once.
TEST_F(PrefsFile, EveryReadSeesTheCurrentFile) {
  write(R"({"agents":{"codex":{"executablePath":"/one"}}})");
  EXPECT_EQ(as::resolve_agent_executable(as::read_prefs(), "codex"), as::AgentExecutablePreference::manual("/one"));
  write(R"({"agents":{"codex":{"executablePath":"/two"}}})");
  EXPECT_EQ(as::resolve_agent_executable(as::read_prefs(), "codex"), as::AgentExecutablePreference::manual("/two"));
}

}  // namespace
