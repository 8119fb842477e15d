// Reading the detection snapshot and looking candidates up in it.
#include "agent_detection/snapshot.hpp"

#include "testing/fixtures.hpp"

#include <gtest/gtest.h>

namespace {

namespace ad = common::agent_detection;
namespace fs = std::filesystem;
using std::nullopt;

// Candidate in its object form with every key set; expected_candidate() must hold the same values,
// so the two change together.
const char* const kCandidate =
    R"J({"path":"/usr/local/bin/codex","realpath":"/usr/local/lib/node_modules/@openai/codex/bin/codex.js",)J"
    R"J("version":"0.5.0","source":"npm_global","sourceLabel":"npm global","rank":1,"isUserDefault":true,)J"
    R"J("package":"@openai/codex"})J";

// Positional order follows the keys of kCandidate: path, realpath, version, source, sourceLabel,
// rank, isUserDefault, package.
ad::AgentCandidate expected_candidate() {
  return {"/usr/local/bin/codex", "/usr/local/lib/node_modules/@openai/codex/bin/codex.js",
          "0.5.0", "npm_global", "npm global", 1, true, "@openai/codex"};
}

// Wraps an agents map in a full top-level document with schema version 1, so each case varies only
// the agents part; the text is spliced in unescaped and must already be valid JSON.
std::string doc(const std::string& agents) {
  return R"({"schemaVersion":1,"platform":"macos","scannedAtUnixMs":1765000000000,"agents":)" + agents + "}";
}

// Round trip: a file built in memory is turned into JSON, dumped and parsed back, and must compare
// equal. It covers both named candidate slots, a candidate with its optional fields cleared and an
// agent whose detection is default-constructed.
TEST(SnapshotReader, WrittenDocumentReadsBack) {
  ad::AgentDetectionFile file;
  file.platform = "linux";
  // The largest unsigned 64-bit value, so the timestamp must survive writing and reading without
  // narrowing or passing through floating point.
  file.scanned_at_unix_ms = 18446744073709551615u;
  ad::AgentDetection d;
  d.default_candidate = expected_candidate();
  d.system_selected = expected_candidate();
  auto bare = expected_candidate();
  bare.realpath.reset();
  bare.version.reset();
  bare.package.reset();
  d.candidates = {expected_candidate(), bare};
  file.agents = {{"codex", d}, {"claude", {}}};
  auto read = ad::parse_detection_file(common::record::dump(ad::detection_file_to_json(file)));
  ASSERT_TRUE(read) << read.error().full();
  EXPECT_EQ(*read, file);
}

// Each accepted document holds one agent, codex, whose parsed detection is compared with the
// expected one.
TEST(SnapshotReader, AcceptedForms) {
  const std::string c = kCandidate;
  const struct {
    const char* name;
    std::string text;
    // Fields in order: the default, systemSelected and selected candidates, then the candidate
    // list; the short-array case shows the array form uses the same order.
    ad::AgentDetection expected;
  } cases[] = {
      {"only selected", doc(R"({"codex":{"selected":)" + c + "}}"), {nullopt, nullopt, expected_candidate(), {}}},
      {"nulls and unknown keys",
       doc(R"({"codex":{"default":null,"systemSelected":null,"extra":[1,{"a":null}],"candidates":[)" + c + "]}}"),
       {nullopt, nullopt, nullopt, {expected_candidate()}}},
      {"repeated agent keeps the later value",
       doc(R"({"codex":{"default":)" + c + R"(},"codex":{"candidates":[]}})"), {}},
      {"candidate as an array without package",
       doc(R"({"codex":{"candidates":[["/p",null,null,"path","PATH",4000,false]]}})"),
       {nullopt, nullopt, nullopt, {{"/p", nullopt, nullopt, "path", "PATH", 4000, false, nullopt}}}},
      {"detection as a short array", doc(R"({"codex":[null,)" + c + "]}"),
       {nullopt, expected_candidate(), nullopt, {}}},
      {"document as an array with white space after it",
       R"([7,"windows",0,{"codex":{}}])"
       " \r\n\t",
       {}},
  };
  // The repeated-agent case expects an empty detection because the later codex value replaces the
  // first whole rather than merging with it; a seven-element candidate array leaves package as
  // nullopt.
  for (const auto& k : cases) {
    auto read = ad::parse_detection_file(k.text);
    ASSERT_TRUE(read) << k.name << ": " << read.error().full();
    // The array-form document carries schema version 7 and platform windows and is still accepted,
    // with space, CR, LF and tab allowed after it.
    ASSERT_EQ(read->agents.size(), 1u) << k.name;
    EXPECT_EQ(read->agents.at("codex"), k.expected) << k.name;
  }
  // With only the selected key present, system_selected_candidate() still returns that candidate
  // even though the systemSelected field is empty.
  const auto only_selected = ad::parse_detection_file(cases[0].text);
  EXPECT_EQ(only_selected->agents.at("codex").system_selected_candidate(), expected_candidate());
}

// Each document must fail, and the innermost message from root() must begin with the expected
// text. A rank of 4294967296, one past the largest 32-bit unsigned value, is out of range, and
// candidate arrays of 6 or 9 elements fail while the 7-element form is read.
TEST(SnapshotReader, RejectedDocuments) {
  const std::string c = kCandidate;
  const struct {
    std::string text;
    const char* error;  // start of the innermost message
  } cases[] = {
      {R"({"schemaVersion":1,"platform":"macos","agents":{}})", "missing field `scannedAtUnixMs`"},
      {doc(R"({"codex":{"candidates":[{"path":"/p","source":"path","sourceLabel":"PATH","rank":1}]}})"),
       "missing field `isUserDefault`"},
      {doc("{}") + " x", "trailing characters"},
      {"\xEF\xBB\xBF" + doc("{}"), "unexpected byte order mark"},
      {R"({"schemaVersion":1,"platform":"a","platform":"b","scannedAtUnixMs":0,"agents":{}})",
       "duplicate field `platform`"},
      {R"({"schemaVersion":1,"platform":"a","scannedAtUnixMs":"1","agents":{}})", "invalid type: string"},
      {R"({"schemaVersion":1,"platform":"a","scannedAtUnixMs":1.0,"agents":{}})", "invalid type: floating point"},
      {R"({"schemaVersion":-1,"platform":"a","scannedAtUnixMs":1,"agents":{}})", "invalid value"},
      {doc(R"({"codex":{"candidates":null}})"), "invalid type: null"},
      {doc(R"({"codex":{"candidates":[["/p",null,null,"path","PATH",1]]}})"), "invalid length 6"},
      {doc(R"({"codex":{"candidates":[["/p",null,null,"path","PATH",1,true,null,"x"]]}})"), "invalid length 9"},
      {doc(R"({"codex":{"candidates":[{"path":"/p","source":"path","sourceLabel":"PATH","rank":4294967296,)"
           R"("isUserDefault":true}]}})"),
       "invalid value"},
      {R"([1,"macos",0])", "invalid length 3"},
      {"", "EOF while parsing"},
  };
  for (const auto& k : cases) {
    auto read = ad::parse_detection_file(k.text);
    ASSERT_FALSE(read) << k.text;
    EXPECT_TRUE(read.error().root().starts_with(k.error)) << k.text << " -> " << read.error().full();
  }
}

// Points HOME at a fresh temporary directory so the snapshot path resolves inside it; members
// initialize in declaration order, so dir must precede home and home must precede env_home.
class SnapshotFile : public ::testing::Test {
 protected:
  void write(std::string_view text) { korvane_testing::write_file(home / ".korvane" / "agents.detected.json", text); }
  korvane_testing::TempDir dir;
  fs::path home = dir / "home";
  korvane_testing::ScopedEnv env_home{"HOME", home.native()};
};

// read_detected_agents reports every unusable file here as nullopt rather than as an error: a
// missing file, bytes that are not UTF-8, trailing garbage and a directory at the path. Only a
// well-formed document yields a value.
TEST_F(SnapshotFile, UnusableFilesGiveNothing) {
  EXPECT_EQ(ad::detected_agents_path(), home / ".korvane" / "agents.detected.json");
  EXPECT_EQ(ad::read_detected_agents(), nullopt);  // missing
  write(doc(R"({"codex":{"path":"/\xff"}})"));      // not UTF-8
  EXPECT_EQ(ad::read_detected_agents(), nullopt);
  write(doc("{}") + "garbage");
  EXPECT_EQ(ad::read_detected_agents(), nullopt);
  // The file is removed so a directory can be created at the same path; the empty directory is
  // removed in turn before writing again.
  fs::remove(ad::detected_agents_path());
  fs::create_directories(ad::detected_agents_path());  // a directory
  EXPECT_EQ(ad::read_detected_agents(), nullopt);
  fs::remove(ad::detected_agents_path());
  write(doc("{}"));
  ASSERT_TRUE(ad::read_detected_agents());
  EXPECT_TRUE(ad::read_detected_agents()->agents.empty());
}

// candidate_for_path resolves the given path through symlinks and matches it against each
// candidate's realpath or path. The symlink and its target both reach by_realpath, whose own path
// exists nowhere; plain reaches by_path, which has no realpath; an unmatched path gives nullopt.
TEST_F(SnapshotFile, CandidateForPathMatchesTheResolvedPath) {
  const auto real = korvane_testing::write_script(dir / "lib", "codex.js", "true");
  fs::create_directories(dir / "bin");
  fs::create_symlink(real, dir / "bin" / "codex");
  const auto plain = korvane_testing::write_script(dir / "plain", "codex", "true");

  ad::AgentCandidate by_realpath{"/somewhere/else", real.native(), nullopt, "path", "PATH", 5, false, nullopt};
  ad::AgentCandidate by_path{plain.native(), nullopt, nullopt, "path", "PATH", 6, false, nullopt};
  ad::AgentDetection d;
  d.candidates = {by_realpath, by_path};
  EXPECT_EQ(ad::candidate_for_path(d, dir / "bin" / "codex"), by_realpath);
  EXPECT_EQ(ad::candidate_for_path(d, real), by_realpath);
  EXPECT_EQ(ad::candidate_for_path(d, plain), by_path);
  EXPECT_EQ(ad::candidate_for_path(d, dir / "missing"), nullopt);

  // configured_candidate_from_detection reads the snapshot from disk, so the detection is written
  // first; the agent id must match the stored key exactly, and an id with no entry gives nullopt.
  write(common::record::dump(ad::detection_file_to_json({1, "linux", 0, {{"codex", d}}})));
  EXPECT_EQ(ad::configured_candidate_from_detection("codex", dir / "bin" / "codex"), by_realpath);
  EXPECT_EQ(ad::configured_candidate_from_detection("Codex", dir / "bin" / "codex"), nullopt);  // exact id only
  EXPECT_EQ(ad::configured_candidate_from_detection("claude", dir / "bin" / "codex"), nullopt);
}

// The candidate built from a preference is marked as the user default in both cases. A manual
// preference gets source manual_path, rank 0 and a realpath found by resolving its path on disk,
// while a full preference keeps its stored realpath.
TEST_F(SnapshotFile, CandidateFromPreference) {
  const auto real = korvane_testing::write_script(dir / "lib", "codex.js", "true");
  fs::create_directories(dir / "bin");
  fs::create_symlink(real, dir / "bin" / "codex");

  auto manual = common::agent_state::AgentExecutablePreference::manual((dir / "bin" / "codex").native());
  EXPECT_EQ(ad::candidate_from_executable_preference(manual),
            (ad::AgentCandidate{(dir / "bin" / "codex").native(), real.native(), nullopt, "manual_path",
                                "Manual path", 0, true, nullopt}));

  common::agent_state::AgentExecutablePreference full{"/x/codex", "/stored/real", "1.2", "npm_global", "npm", 7,
                                                      "@openai/codex"};
  EXPECT_EQ(ad::candidate_from_executable_preference(full),
            (ad::AgentCandidate{"/x/codex", "/stored/real", "1.2", "npm_global", "npm", 7, true, "@openai/codex"}));
  full.realpath.reset();
  EXPECT_EQ(ad::candidate_from_executable_preference(full).realpath, nullopt);  // /x/codex does not resolve
}

}  // namespace
