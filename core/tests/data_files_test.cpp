// The program's data files are read whole, and whatever stands at their
// names may be no file at all: a FIFO (an open of it waits for a writer), a
// link to a device (/dev/zero never ends), a huge file. Each reader answers
// at once with the answer for a damaged file, says why in the log, and
// leaves the thing where it found it.

#include "agent/install.hpp"
#include "agent_detection/snapshot.hpp"
#include "agent_state/prefs.hpp"
#include "config/config.hpp"
#include "process/env.hpp"
#include "support/files.hpp"
#include "testing/fixtures.hpp"
#include "testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace files = common::files;
using korvane_testing::ScopedEnv;
using korvane_testing::TempDir;
using korvane_testing::write_file;

constexpr std::uintmax_t kHugeFile = std::uintmax_t{100} << 20;

// What may stand where a data file belongs, and the reason a reader gives.
struct Plant {
  const char* name;
  std::function<void(const fs::path&)> make;
  std::string reason;
  std::function<bool(const fs::path&)> still_there;
};

const std::vector<Plant>& plants() {
  static const std::vector<Plant> all = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file (a FIFO)", [](const fs::path& p) { return fs::is_fifo(fs::symlink_status(p)); }},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "not a regular file (a character device)",
       [](const fs::path& p) { return fs::is_symlink(p) && fs::read_symlink(p) == "/dev/zero"; }},
      {"a 100 MB sparse file",
       [](const fs::path& p) {
         write_file(p, "");
         fs::resize_file(p, kHugeFile);
       },
       "larger than ",  // the bound: 4 MiB for the data files, less for the small ones
       [](const fs::path& p) { return fs::is_regular_file(p) && fs::file_size(p) == kHugeFile; }},
  };
  return all;
}

// A reader of the program, where its file lives under the home, and its
// check: an empty text when it gave the answer for a damaged file.
struct Reader {
  const char* name;
  fs::path file;  // below the home
  std::function<void(const fs::path& home)> prepare;
  std::function<std::string(const fs::path& home)> read;
};

std::vector<Reader> readers() {
  return {
      {"settings", ".korvane/settings.json", {},
       [](const fs::path&) -> std::string {
         const auto c = common::config::load_settings_from(common::config::settings_path());
         const auto d = common::config::Config::defaults();
         if (c.default_agent != d.default_agent || c.enabled_agents != d.enabled_agents || !c.workspaces.empty()) {
           return "not the default settings";
         }
         return {};
       }},
      {"agent preferences", ".korvane/agents.json", {},
       [](const fs::path&) -> std::string {
         return common::agent_state::read_prefs() == common::agent_state::AgentsPrefsFile{} ? "" : "not the defaults";
       }},
      {"detection snapshot", ".korvane/agents.detected.json", {},
       [](const fs::path&) -> std::string {
         return common::agent_detection::read_detected_agents() ? "a snapshot was read" : "";
       }},
      {"npm registry from the settings", ".korvane/settings.json", {},
       [](const fs::path&) -> std::string {
         const std::string url = common::process::env::npm_registry_url();
         return url == common::process::env::kMirrorNpmRegistry ? "" : "registry " + url;
       }},
      {"nvm default alias", ".nvm/alias/default",
       [](const fs::path& home) { fs::create_directories(home / ".nvm/versions/node/v20.1.0/bin"); },
       [](const fs::path& home) -> std::string {
         common::process::env::EnrichOptions o;
         o.home = home.string();
         o.extra_path_dirs.clear();
         const std::string path = common::process::env::repaired_path({{"PATH", "/usr/bin"}}, o);
         return path == "/usr/bin" ? "" : "PATH " + path;
       }},
      {"installed package version", "pkgs/node_modules/tool/package.json",
       [](const fs::path& home) {
         write_file(home / "pkgs/node_modules/tool/cli.js", "");
         fs::create_directories(home / "pkgs/node_modules/.bin");
         fs::create_symlink("../tool/cli.js", home / "pkgs/node_modules/.bin/tool");
       },
       [](const fs::path& home) -> std::string {
         return common::agent::install::npm_package_installed_in_dir("tool@1.0.0", home / "pkgs", "tool")
                    ? "taken as installed"
                    : "";
       }},
  };
}

// Every reader, with every kind of thing that is not a data file at its
// name: the call returns (a hang or unbounded growth ends the forked copy
// that runs it), with the damaged-file answer and the reason in the log.
TEST(DataFiles, EveryReaderRefusesWhatIsNotAFileOrTooLarge) {
  TempDir dir;
  const fs::path home = dir / "home";
  ScopedEnv h("HOME", home.string());
  ScopedEnv r1("STARTKIT_NPM_REGISTRY", std::nullopt);
  ScopedEnv r2("KORVANE_NPM_REGISTRY", std::nullopt);
  for (const auto& reader : readers()) {
    for (const auto& plant : plants()) {
      const std::string label = std::string(reader.name) + " / " + plant.name;
      fs::remove_all(home);
      fs::create_directories((home / reader.file).parent_path());
      if (reader.prepare) reader.prepare(home);
      plant.make(home / reader.file);
      const auto run = korvane_testing::run_forked(
          [&]() -> std::string {
            korvane_testing::LogCapture log;
            std::string wrong = reader.read(home);
            if (!wrong.empty()) return wrong;
            for (const auto& m : log.messages()) {
              if (m.find(plant.reason) != std::string::npos) return {};
            }
            std::string all;
            for (const auto& m : log.messages()) all += "\n  " + m;
            return "no log line names \"" + plant.reason + "\":" + all;
          },
          std::chrono::seconds(10), std::size_t{96} << 20);
      EXPECT_TRUE(run.passed) << label << ": " << run.output;
      EXPECT_TRUE(plant.still_there(home / reader.file)) << label << ": the user's file was changed";
    }
  }
}

// The helper itself: only a regular file, only up to the limit, whatever
// the file's size claims.
TEST(DataFiles, ReadFileTakesOnlyRegularFilesUpToTheLimit) {
  TempDir dir;
  write_file(dir / "exact", std::string(64, 'x'));
  write_file(dir / "one-more", std::string(65, 'x'));
  write_file(dir / "empty", "");
  fs::create_directories(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  using files::ReadOutcome;
  const struct {
    fs::path path;
    ReadOutcome outcome;
    std::string bytes_or_reason;
  } cases[] = {
      {dir / "exact", ReadOutcome::Read, std::string(64, 'x')},
      {dir / "one-more", ReadOutcome::TooLarge, "larger than 64 bytes"},
      {dir / "empty", ReadOutcome::Read, ""},
      {dir / "missing", ReadOutcome::Missing, "No such file or directory"},
      {dir / "empty/below", ReadOutcome::Missing, "Not a directory"},
      {dir / "dangling", ReadOutcome::Missing, "No such file or directory"},
      {dir / "folder", ReadOutcome::Unreadable, "Is a directory"},
      {dir / "fifo", ReadOutcome::NotAFile, "not a regular file (a FIFO)"},
      {dir / "zero", ReadOutcome::NotAFile, "not a regular file (a character device)"},
      {"/dev/null", ReadOutcome::NotAFile, "not a regular file (a character device)"},
  };
  for (const auto& c : cases) {
    const auto run = korvane_testing::run_forked([&]() -> std::string {
      const files::FileRead r = files::read_file(c.path, 64);
      if (r.outcome != c.outcome) return "outcome " + std::to_string(static_cast<int>(r.outcome));
      const std::string& got = r.ok() ? r.bytes : r.reason;
      return got == c.bytes_or_reason ? "" : "got \"" + got + "\"";
    });
    EXPECT_TRUE(run.passed) << c.path << ": " << run.output;
  }
  EXPECT_TRUE(fs::is_fifo(dir / "fifo"));

  // A /proc file says it holds nothing; it is read to its end all the same.
  const files::FileRead status = files::read_file("/proc/self/status");
  ASSERT_TRUE(status.ok()) << status.reason;
  EXPECT_NE(status.bytes.find("Pid:"), std::string::npos);
  // ... and still no further than the limit.
  EXPECT_EQ(files::read_file("/proc/self/status", 8).outcome, ReadOutcome::TooLarge);

  if (::geteuid() != 0) {
    write_file(dir / "locked", "x", 0000);
    const files::FileRead locked = files::read_file(dir / "locked");
    EXPECT_EQ(locked.outcome, ReadOutcome::Unreadable);
    EXPECT_EQ(locked.reason, "Permission denied");
  }
}

}  // namespace
