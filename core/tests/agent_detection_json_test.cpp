// The written JSON forms of detection records and the PATH listing script.
#include "agent_detection/detection_json.hpp"
#include "agent_detection/path_listing.hpp"
#include "support/record.hpp"

#include "testing/fixtures.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

namespace {

namespace ad = common::agent_detection;
namespace fs = std::filesystem;

// The positional order of the fields, read from the expected JSON, is path, realpath, version,
// source, sourceLabel, rank, isUserDefault and package.
ad::AgentCandidate full_candidate() {
  return {"/usr/local/bin/codex", "/usr/local/lib/node_modules/@openai/codex/bin/codex.js", "codex-cli 0.5.0",
          "npm_global",           "npm global (Homebrew prefix)",
          1001,                   true,
          "@openai/codex"};
}

// Keys keep a fixed order. realpath, version and package are dropped when empty rather than
// written as null. A rank of 4294967295, the largest 32-bit unsigned value, is written as a plain
// integer.
TEST(DetectionJson, CandidateKeysInOrderAndAbsentOptionalsLeftOut) {
  EXPECT_EQ(common::record::dump(ad::candidate_to_json(full_candidate())),
            R"J({"path":"/usr/local/bin/codex","realpath":"/usr/local/lib/node_modules/@openai/codex/bin/codex.js",)J"
            R"J("version":"codex-cli 0.5.0","source":"npm_global","sourceLabel":"npm global (Homebrew prefix)",)J"
            R"J("rank":1001,"isUserDefault":true,"package":"@openai/codex"})J");
  ad::AgentCandidate bare{"/usr/bin/codex", std::nullopt, std::nullopt, "path", "PATH", 4294967295u, false,
                          std::nullopt};
  EXPECT_EQ(common::record::dump(ad::candidate_to_json(bare)),
            R"J({"path":"/usr/bin/codex","source":"path","sourceLabel":"PATH","rank":4294967295,"isUserDefault":false})J");
}

// Each ill-formed sequence becomes its own U+FFFD: the two bytes "\xff\xfe" give two replacements,
// and the cut-off lead byte "\xc3" gives one.
TEST(DetectionJson, InvalidUtf8IsReplacedNotThrown) {
  ad::AgentCandidate c = full_candidate();
  c.path = "/tmp/\xff\xfe/codex";
  c.version = "v\xc3";
  c.realpath.reset();
  c.package.reset();
  EXPECT_EQ(common::record::dump(ad::candidate_to_json(c)),
            "{\"path\":\"/tmp/\xEF\xBF\xBD\xEF\xBF\xBD/codex\",\"version\":\"v\xEF\xBF\xBD\",\"source\":\"npm_global\","
            "\"sourceLabel\":\"npm global (Homebrew prefix)\",\"rank\":1001,\"isUserDefault\":true}");
}

// Agents are written in byte order of their ids, so "Zed" comes before "claude" because upper-case
// letters sort first. An absent default or systemSelected is written as null. The selected field
// is never written.
TEST(DetectionJson, DocumentOrdersAgentsByIdAndWritesNullChoices) {
  ad::AgentDetectionFile file;
  file.platform = "macos";
  file.scanned_at_unix_ms = 1765000000123;
  ad::AgentDetection codex;
  codex.default_candidate = full_candidate();
  codex.system_selected = full_candidate();
  codex.selected = full_candidate();  // never written
  codex.candidates = {full_candidate()};
  file.agents["codex"] = codex;
  file.agents["claude"] = ad::AgentDetection{};
  file.agents["Zed"] = ad::AgentDetection{};  // byte order: upper case first
  // The expected document is built from the candidate's own dump, so only the file-level layout is
  // checked here.
  const std::string c = common::record::dump(ad::candidate_to_json(full_candidate()));
  EXPECT_EQ(common::record::dump(ad::detection_file_to_json(file)),
            R"J({"schemaVersion":1,"platform":"macos","scannedAtUnixMs":1765000000123,"agents":{)J"
            R"J("Zed":{"default":null,"systemSelected":null,"candidates":[]},)J"
            R"J("claude":{"default":null,"systemSelected":null,"candidates":[]},)J"
            R"J("codex":{"default":)J" + c + R"J(,"systemSelected":)J" + c + R"J(,"candidates":[)J" + c + "]}}}");
}

// The script prints a NUL before anything else, so output from shell start-up files can be told
// apart from the listing. The ':' added to PATH lets the loop reach the last entry. An empty entry
// stands for ".". Only regular executable files are printed, each followed by a NUL.
TEST(PathListingScript, ExactTextWithTheNameQuoted) {
  EXPECT_EQ(ad::unix_path_listing_script("codex"),
            "name='codex';\n"
            "printf '\\0'\n"
            "path_dirs=$PATH:\n"
            "while [ -n \"$path_dirs\" ]; do\n"
            "  dir=${path_dirs%%:*}\n"
            "  path_dirs=${path_dirs#*:}\n"
            "  [ -n \"$dir\" ] || dir=.\n"
            "  candidate=\"$dir/$name\"\n"
            "  if [ -f \"$candidate\" ] && [ -x \"$candidate\" ]; then\n"
            "    printf '%s\\0' \"$candidate\"\n"
            "  fi\n"
            "done");
  // A single quote closes the quoting, adds an escaped quote and reopens it. $ and backticks stay
  // literal inside single quotes.
  EXPECT_EQ(ad::posix_shell_quote("it's $x `y`"), "'it'\\''s $x `y`'");
  // The empty string still gives one shell word.
  EXPECT_EQ(ad::posix_shell_quote(""), "''");
}

// Every part of the command is quoted, so the cwd, PATH and script path reach /bin/sh as they are.
// Output is read by byte count, so embedded NULs are kept. A failed popen returns an empty string,
// which then fails the caller's comparison.
std::string run_listing(const fs::path& cwd, const std::string& path_value, const std::string& program) {
  korvane_testing::TempDir scratch;
  korvane_testing::write_file(scratch / "listing.sh", ad::unix_path_listing_script(program));
  const std::string command = "cd " + ad::posix_shell_quote(cwd.native()) +
                              " && PATH=" + ad::posix_shell_quote(path_value) + " /bin/sh " +
                              ad::posix_shell_quote((scratch / "listing.sh").native());
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// A NUL, then each path and a NUL: a path may hold line feeds and bytes
// that are no UTF-8, and is printed as it is.
TEST(PathListingScript, ListsExecutableFilesInPathOrder) {
  // The PATH contains an empty entry, which resolves to the cwd and yields "./name". It also lists
  // folder a twice, and the output shows that duplicates are kept in order. The non-executable
  // file, the directory and the FIFO are all left out.
  korvane_testing::TempDir dir;
  const std::string name = "my tool's $name";  // reaches the script as one literal word
  korvane_testing::write_script(dir / "a", name, "true");
  korvane_testing::write_file(dir / "b" / name, "not executable", 0644);
  fs::create_directories(dir / "c" / name);  // a directory is never listed
  korvane_testing::write_script(dir / "d", name, "true");
  korvane_testing::write_script(dir / "cwd", name, "true");
  const fs::path odd = dir / "line\nfeed \xff";
  korvane_testing::write_script(odd, name, "true");
  fs::create_directories(dir / "e");
  ASSERT_EQ(::mkfifo((dir / "e" / name).c_str(), 0755), 0);  // nor is a FIFO, even one marked executable
  const std::string path = (dir / "a").native() + ":" + (dir / "b").native() + "::" + (dir / "c").native() + ":" +
                           (dir / "e").native() + ":" + odd.native() + ":" + (dir / "d").native() + ":" +
                           (dir / "a").native();
  using namespace std::string_literals;
  // The "\0"s literals are needed: a plain "\0" would convert to an empty string and add nothing.
  EXPECT_EQ(run_listing(dir / "cwd", path, name), "\0"s + (dir / "a" / name).native() + "\0"s + "./" + name + "\0"s +
                                                      (odd / name).native() + "\0"s + (dir / "d" / name).native() +
                                                      "\0"s + (dir / "a" / name).native() + "\0"s);
}

// A piece counts only when it is a whole absolute path whose last part is the program's name and
// which names an existing, executable non-directory. A link counts when it leads to such a file.
// FIFOs, devices, plain unexecutable files and paths inside a sentence do not.
TEST(PathListingHits, OnlyWholeAbsolutePathsOfExistingNonDirectories) {
  korvane_testing::TempDir dir;
  const fs::path tool = korvane_testing::write_script(dir / "bin", "codex", "true");
  const fs::path spaced = korvane_testing::write_script(dir / "my dir", "codex", "true");
  fs::create_directories(dir / "folder" / "codex");
  fs::create_directories(dir / "links");
  fs::create_symlink(tool, dir / "links" / "codex");
  fs::create_directories(dir / "broken");
  fs::create_symlink(dir / "missing", dir / "broken" / "codex");
  fs::create_directories(dir / "fifo");
  ASSERT_EQ(::mkfifo((dir / "fifo" / "codex").c_str(), 0755), 0);
  fs::create_directories(dir / "device");
  fs::create_symlink("/dev/null", dir / "device" / "codex");
  korvane_testing::write_file(dir / "plain" / "codex", "not executable", 0644);
  const fs::path odd = korvane_testing::write_script(dir / "line\nfeed \xfe", "codex", "true");
  const struct {
    std::string line;
    bool hit;
  } cases[] = {
      {tool.native(), true},
      {spaced.native(), true},
      {(dir / "links" / "codex").native(), true},  // a link to a file counts
      {(dir / "folder" / "codex").native(), false},  // a directory
      {(dir / "broken" / "codex").native(), false},  // a link to nothing
      {(dir / "gone" / "codex").native(), false},    // no such file
      {"Welcome! tip: run " + tool.native(), false},  // a real path inside a sentence
      {tool.native() + " is installed", false},
      {"using " + tool.native(), false},
      {"./codex", false},  // an empty or "." PATH entry
      {"bin/codex", false},  // a relative PATH entry
      {(dir / "bin" / "codex-old").native(), false},
      {"codex", false},
      {"C:\\tools\\codex", false},
      {"Welcome to your shell!", false},
      {(dir / "fifo" / "codex").native(), false},     // a FIFO, even one marked executable
      {(dir / "device" / "codex").native(), false},   // a device
      {(dir / "plain" / "codex").native(), false},    // a file that may not be run
      {odd.native(), true},                           // a line feed and a byte that is no UTF-8 in a folder name
  };
  // Each piece as the script prints it: after the first NUL, NUL-ended.
  const auto listing = [](const std::vector<std::string>& pieces) {
    // The leading NUL stands in for the script's first printf; pieces before it are ignored.
    std::string out(1, '\0');
    for (const auto& p : pieces) out += p + '\0';
    return out;
  };
  std::vector<std::string> pieces, expected;
  for (const auto& c : cases) {
    pieces.push_back(c.line);
    if (c.hit) expected.push_back(c.line);
    // Each case alone must give exactly one hit or none.
    EXPECT_EQ(ad::path_listing_hits(listing({c.line}), "codex").size(), c.hit ? 1u : 0u) << c.line;
  }
  // Together, the hits come back in listing order with the non-hits dropped.
  EXPECT_EQ(ad::path_listing_hits(listing(pieces), "codex"), expected);  // in listing order
  // A real executable whose name is not the program asked for is no hit.
  EXPECT_TRUE(ad::path_listing_hits(listing({tool.native()}), "claude").empty());
  // What start-up files print before the listing and after it joins no path.
  EXPECT_EQ(ad::path_listing_hits("Welcome!\n" + listing({tool.native()}) + "bye\n" + tool.native(), "codex"),
            std::vector<std::string>{tool.native()});
  // Without the leading NUL there is no listing, so even a real tool's path gives nothing.
  EXPECT_TRUE(ad::path_listing_hits(tool.native() + "\n", "codex").empty());  // no listing at all
}

}  // namespace
