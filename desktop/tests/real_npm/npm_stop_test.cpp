// Stopping the program's npm install with the real npm, through the install
// run's commands: by the run's Cancel and by the program's exit clean-up, at
// several moments of npm's work. Told SIGTERM and given the time, npm puts
// back what it moved: afterwards the package's folder is whole (the old copy,
// or the new one when npm had finished), no staging folder is left, the
// run's completion came only once npm had ended, and the next install works.
// A staging folder the program could not prevent (an npm that was killed)
// does not block later installs either.
#include "real_npm/npm_machine.hpp"

#include "shell/hooks.hpp"
#include "testing/desktop/fake_app.hpp"
#include "testing/log_capture.hpp"
#include "testing/namespaces.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace sk = korvane_desktop::startkit;
using korvane_testing::eventually;
using korvane_testing::process_exists;
using korvane_testing::real_npm::kFiles;
using korvane_testing::real_npm::NpmMachine;
using korvane_testing::real_npm::npm_processes;
using korvane_testing::real_npm::InstallRun;

enum class Stop { Cancel, Exit };
// When the stop comes: npm has begun (asked the registry); npm has moved the
// installed copy aside; npm has put half of the new copy's files in place.
enum class Moment { Begun, MovedAside, HalfExtracted };

struct StopCase {
  Stop stop;
  Moment moment;
};

std::string name_of(const StopCase& c) {
  const char* stop = c.stop == Stop::Cancel ? "Cancel" : "Exit";
  const char* moment = c.moment == Moment::Begun        ? "WhenNpmHasBegun"
                       : c.moment == Moment::MovedAside ? "WhenTheOldCopyIsMovedAside"
                                                        : "WhenHalfTheNewCopyIsInPlace";
  return std::string(stop) + moment;
}
std::string case_name(const ::testing::TestParamInfo<StopCase>& info) { return name_of(info.param); }
void PrintTo(const StopCase& c, std::ostream* os) { *os << name_of(c); }

// `asked_before`: the registry's requests before the run began.
bool at(const NpmMachine& machine, Moment moment, std::size_t asked_before) {
  switch (moment) {
    case Moment::Begun:
      return machine.requests() > asked_before;
    case Moment::MovedAside:
      return !machine.staging_folders().empty();
    case Moment::HalfExtracted:
      return !machine.staging_folders().empty() && machine.files_of("2.0.0") >= kFiles / 2;
  }
  return false;
}

std::string events_text(const InstallRun& run) {
  std::string out;
  for (const auto& e : run.sink->events()) out += "\n  " + e.name + " " + e.json;
  return out;
}

// The program's next install run: it puts the new copy in place and leaves
// no staging folder. Its item's events.
std::vector<std::string> next_install_completes(const NpmMachine& machine) {
  InstallRun run(machine);
  run.start();
  EXPECT_TRUE(run.wait());
  EXPECT_EQ(run.sink->completion(), "complete") << events_text(run);
  EXPECT_EQ(machine.whole_version(), "2.0.0");
  EXPECT_EQ(machine.staging_folders(), std::vector<std::string>{});
  return run.sink->item("agents.claude.cli");
}

// Stops the run's npm (the processes `npm`) by the run's Cancel or by the
// program's exit clean-up, and waits for the run's end: it came only once npm
// had ended.
void stop_and_wait(InstallRun& run, Stop stop, const std::vector<int>& npm) {
  run.sink->watch(npm);
  korvane_testing::FakeApp app;
  if (stop == Stop::Cancel) {
    sk::cancel_startkit_install(run.state);
  } else {
    korvane_desktop::hooks::on_exit(app);
    // The clean-up returned once npm had ended (or was killed and what it
    // left put back), so the program may end now; the window went first.
    for (int pid : npm) EXPECT_FALSE(process_exists(pid)) << "npm outlived the exit clean-up";
    EXPECT_EQ(app.ops, std::vector<std::string>{"hide main"});
  }
  ASSERT_TRUE(run.wait()) << "the run did not end" << events_text(run);
  EXPECT_EQ(run.sink->npm_left_at_completion(), false) << "the run completed while npm still ran";
}

// After the stop: a cancelled run says so for the item, and the next install
// works; after the exit clean-up, which closed the program's process
// registry, the user's next install is by hand.
void after_the_stop_the_next_install_works(const NpmMachine& machine, const InstallRun& run, Stop stop) {
  if (stop == Stop::Cancel) {
    EXPECT_EQ(run.sink->completion(), "cancelled");
    const auto item = run.sink->item("agents.claude.cli");
    ASSERT_FALSE(item.empty());
    EXPECT_EQ(item.back(), "skipped: Cancelled") << events_text(run);
    next_install_completes(machine);
  } else {
    std::string log;
    EXPECT_EQ(machine.install_by_hand("latest", &log), 0) << log;
    EXPECT_EQ(machine.whole_version(), "2.0.0");
    EXPECT_EQ(machine.staging_folders(), std::vector<std::string>{});
  }
}

class NpmStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(NpmStop, LeavesThePackageWholeAndTheNextInstallWorks) {
  const StopCase c = GetParam();
  NpmMachine machine;
  if (!machine.available()) GTEST_SKIP() << "no node and npm on PATH";
  std::string log;
  ASSERT_EQ(machine.install_by_hand("1.0.0", &log), 0) << log;
  ASSERT_EQ(machine.whole_version(), "1.0.0");

  InstallRun run(machine);
  const std::size_t asked = machine.requests();
  run.start();
  auto now = [&] { return at(machine, c.moment, asked); };
  ASSERT_TRUE(eventually([&] { return now() || korvane_testing::start_would_be_accepted(run.state); },
                         std::chrono::seconds(300)));
  ASSERT_TRUE(now()) << "npm was done before the moment came" << events_text(run);
  const std::vector<int> npm = npm_processes();
  ASSERT_FALSE(npm.empty()) << "no npm runs";

  stop_and_wait(run, c.stop, npm);
  EXPECT_EQ(machine.staging_folders(), std::vector<std::string>{}) << "npm's staging folder was left";
  EXPECT_TRUE(machine.whole_version().has_value()) << "the package's folder was left broken";

  after_the_stop_the_next_install_works(machine, run, c.stop);
}

INSTANTIATE_TEST_SUITE_P(RealNpm, NpmStop,
                         ::testing::Values(StopCase{Stop::Cancel, Moment::Begun},
                                           StopCase{Stop::Cancel, Moment::MovedAside},
                                           StopCase{Stop::Cancel, Moment::HalfExtracted},
                                           StopCase{Stop::Exit, Moment::Begun},
                                           StopCase{Stop::Exit, Moment::MovedAside},
                                           StopCase{Stop::Exit, Moment::HalfExtracted}),
                         case_name);

// npm told SIGTERM while it fetches a tarball ends only once the tarball has
// arrived: on a slow link (the registry serving it slowly), not within its
// grace. Killed then, it leaves a partial copy (first install) or its staging
// folder beside a partial new copy (reinstall), and the program puts back
// what npm would have: nothing of the package on a first install, the old
// working copy on a reinstall. The cancelled item still says "Cancelled", the
// log says npm was killed and what was put back, and the next install works.
struct KilledCase {
  Stop stop;
  bool reinstall;
};
std::string killed_name(const ::testing::TestParamInfo<KilledCase>& info) {
  return std::string(info.param.stop == Stop::Cancel ? "Cancel" : "Exit") +
         (info.param.reinstall ? "OfAReinstall" : "OfAFirstInstall");
}
void PrintTo(const KilledCase& c, std::ostream* os) {
  *os << (c.stop == Stop::Cancel ? "Cancel" : "Exit") << (c.reinstall ? " of a reinstall" : " of a first install");
}

class NpmKilledAfterItsGrace : public ::testing::TestWithParam<KilledCase> {};

TEST_P(NpmKilledAfterItsGrace, PutsBackWhatNpmWouldHave) {
  const KilledCase c = GetParam();
  NpmMachine machine;
  if (!machine.available()) GTEST_SKIP() << "no node and npm on PATH";
  std::string log;
  if (c.reinstall) {
    ASSERT_EQ(machine.install_by_hand("1.0.0", &log), 0) << log;
    ASSERT_EQ(machine.whole_version(), "1.0.0");
  }
  machine.serve_slowly(true);
  korvane_testing::LogCapture logged;
  constexpr auto kGrace = std::chrono::milliseconds(2000);
  InstallRun run(machine, kGrace);
  run.start();
  // npm is fetching the tarball, and has made the package's new folder
  // (moving the installed copy aside first on a reinstall).
  ASSERT_TRUE(eventually(
      [&] {
        return (machine.tarball_asked("2.0.0") && fs::exists(machine.package_dir()) &&
                (!c.reinstall || !machine.staging_folders().empty())) ||
               korvane_testing::start_would_be_accepted(run.state);
      },
      std::chrono::seconds(300)));
  ASSERT_FALSE(korvane_testing::start_would_be_accepted(run.state)) << "npm was done" << events_text(run);
  const std::vector<int> npm = npm_processes();
  ASSERT_FALSE(npm.empty()) << "no npm runs";

  const auto start = std::chrono::steady_clock::now();
  stop_and_wait(run, c.stop, npm);
  EXPECT_GE(std::chrono::steady_clock::now() - start, kGrace) << "npm ended within its grace: nothing was tried";
  EXPECT_EQ(machine.staging_folders(), std::vector<std::string>{}) << "npm's staging folder was left";
  if (c.reinstall) {
    EXPECT_EQ(machine.whole_version(), "1.0.0") << "the working copy was not put back";
    std::error_code ec;
    EXPECT_EQ(machine.command_says(), "1.0.0 (Claude Code)\n")
        << "the command " << machine.command() << " leads to " << fs::read_symlink(machine.command(), ec);
  } else {
    EXPECT_FALSE(fs::exists(fs::symlink_status(machine.package_dir()))) << "a partial package was left";
    EXPECT_FALSE(fs::exists(fs::symlink_status(machine.command()))) << "a link to nothing was left";
  }
  const std::string put_back = c.reinstall ? "put the old copy back at \"" + machine.package_dir().string() + "\""
                                           : "removed the partial first copy \"" + machine.package_dir().string() + "\"";
  const auto messages = logged.messages();
  const bool said = std::any_of(messages.begin(), messages.end(), [&](const std::string& m) {
    return m.starts_with("[agent] npm install @anthropic-ai/claude-code did not end within 2000 ms of SIGTERM and was "
                         "killed: " + put_back);
  });
  EXPECT_TRUE(said) << "no log of the kill and of what was put back:\n" << testing::PrintToString(messages);

  machine.serve_slowly(false);
  after_the_stop_the_next_install_works(machine, run, c.stop);
}

INSTANTIATE_TEST_SUITE_P(RealNpm, NpmKilledAfterItsGrace,
                         ::testing::Values(KilledCase{Stop::Cancel, false}, KilledCase{Stop::Cancel, true},
                                           KilledCase{Stop::Exit, false}, KilledCase{Stop::Exit, true}),
                         killed_name);

// A staging folder left by an npm that was killed (the test's own npm,
// killed by the test) does not block the program's next install:
// - killed while the new copy was going in, npm's next run moves that copy
//   onto the staging folder's name, meets the leftover there, and the
//   program's install ends with the package whole and no staging folder;
// - killed after the old copy was moved aside and before the new one was
//   begun, the package's folder is gone: npm's next run adds the package
//   anew and never touches its staging name, so the leftover may stay; the
//   install still ends with the package whole. (A kill cannot be timed into
//   that moment, which lasts a few milliseconds: the state is made by hand.)
TEST(NpmLeftover, AStagingFolderLeftByAKilledNpmDoesNotBlockTheNextInstall) {
  for (const bool new_copy_begun : {true, false}) {
    SCOPED_TRACE(new_copy_begun ? "killed while the new copy went in" : "killed with no copy in place");
    NpmMachine machine;
    if (!machine.available()) GTEST_SKIP() << "no node and npm on PATH";
    std::string log;
    ASSERT_EQ(machine.install_by_hand("1.0.0", &log), 0) << log;
    if (new_copy_begun) {
      auto npm = machine.start_by_hand("2.0.0");
      ASSERT_TRUE(npm) << npm.error().message();
      ASSERT_TRUE(eventually(
          [&] {
            auto ended = npm->try_wait();
            return (!machine.staging_folders().empty() && machine.files_of("2.0.0") > 0) || !ended ||
                   ended->has_value();
          },
          std::chrono::seconds(300)));
      // Our own child: its group, while it has not been reaped.
      ASSERT_TRUE(npm->kill()) << "npm was done before its new copy went in";
      ASSERT_TRUE(npm->wait());
    } else {
      fs::rename(machine.package_dir(), machine.scope_dir() / machine.staging_name());
    }
    ASSERT_EQ(machine.staging_folders().size(), 1u) << "no staging folder was left";

    InstallRun run(machine);
    run.start();
    ASSERT_TRUE(run.wait());
    EXPECT_EQ(run.sink->completion(), "complete") << events_text(run);
    EXPECT_EQ(machine.whole_version(), "2.0.0");
    if (new_copy_begun) EXPECT_EQ(machine.staging_folders(), std::vector<std::string>{}) << events_text(run);
  }
}

// npm 10 and older fail an install when the package's staging folder is in
// the way (npm 11 removes it itself): an npm whose first step is theirs
// (renaming the installed copy's folder to its staging folder, failing as
// they fail), followed by the machine's npm.
struct OlderNpm {
  explicit OlderNpm(const NpmMachine& machine) {
    auto cli = common::agent::install::find_npm_cli(common::agent::install::npm_cli_candidates(machine.node_dir()));
    if (!cli) return;
    const fs::path bin = dir.path();
    korvane_testing::write_script(bin, "node",
                                  "if [ \"$1\" = -p ]; then echo '" + (bin / "node").string() + "'; exit 0; fi\n"
                                  "exec '" + (machine.node_dir() / "node").string() + "' \"$@\"\n");
    korvane_testing::write_file(bin / "node_modules/npm/bin/npm-cli.js", R"js(
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');
const args = process.argv.slice(2);
const name = process.env.KORVANE_STAGED_PACKAGE;
if (args[0] === 'install' && args.includes('-g') && name) {
  const from = path.join(process.env.npm_config_prefix, 'lib', 'node_modules', name);
  const hash = crypto.createHash('sha1').update(from).digest('base64').replace(/[^a-zA-Z0-9]+/g, '').slice(0, 8);
  const to = path.join(path.dirname(from), '.' + path.basename(from) + '-' + hash);
  if (fs.existsSync(from)) {
    try {
      fs.renameSync(from, to);
      fs.renameSync(to, from);
    } catch (er) {
      for (const key of ['code', 'syscall', 'path', 'dest', 'errno']) {
        if (er[key] !== undefined) console.error('npm error ' + key + ' ' + er[key]);
      }
      console.error('npm error ' + er.message);
      process.exit(er.errno < 0 ? 256 + er.errno : 1);
    }
  }
}
require(process.env.KORVANE_REAL_NPM_CLI);
)js");
    env.push_back(std::make_unique<korvane_testing::ScopedEnv>("KORVANE_REAL_NPM_CLI", cli->string()));
    env.push_back(std::make_unique<korvane_testing::ScopedEnv>("KORVANE_STAGED_PACKAGE",
                                                               std::string(korvane_testing::real_npm::kPackage)));
    const char* path = std::getenv("PATH");
    env.push_back(std::make_unique<korvane_testing::ScopedEnv>("PATH", bin.string() + ":" + (path ? path : "")));
    common::process::env::reset_enriched_env();
    available = true;
  }
  korvane_testing::TempDir dir{"korvane-older-npm"};
  std::vector<std::unique_ptr<korvane_testing::ScopedEnv>> env;
  bool available = false;
};

// Runs `steps` with a /proc of its own (a new pid namespace), so that the
// only npm processes of the user's it sees are its own; without namespaces
// here, in this process.
void with_own_processes(const std::string& test, const std::function<void()>& steps) {
  if (korvane_testing::in_rerun()) {
    ASSERT_TRUE(korvane_testing::namespace_is_new("pid"));
    steps();
    return;
  }
  auto ns = korvane_testing::rerun_in_namespaces(test, {"--pid", "--fork", "--mount-proc"});
  if (!ns) {
    steps();
    return;
  }
  EXPECT_TRUE(ns->passed) << ns->output;
}

// Version 1.0.0 installed, and beside it a staging folder of the package
// (npm's own name for it) left by an npm that was killed. Its name; "" when
// it could not be made.
std::string with_a_staging_leftover(const NpmMachine& machine) {
  std::string log;
  EXPECT_EQ(machine.install_by_hand("1.0.0", &log), 0) << log;
  const std::string staging = machine.staging_name();
  if (staging.empty()) return "";
  korvane_testing::write_file(machine.scope_dir() / staging / "package.json", R"({"version":"0.9.0"})");
  korvane_testing::write_file(machine.scope_dir() / staging / "files/old.txt", "x");
  return staging;
}

TEST(NpmLeftover, AnOlderNpmBlockedByItsStagingFolderRunsAgainOnceTheUsersOwnFolderIsRemoved) {
  with_own_processes("NpmLeftover.AnOlderNpmBlockedByItsStagingFolderRunsAgainOnceTheUsersOwnFolderIsRemoved", [] {
    NpmMachine machine;
    if (!machine.available()) GTEST_SKIP() << "no node and npm on PATH";
    OlderNpm older(machine);
    ASSERT_TRUE(older.available);
    const std::string staging = with_a_staging_leftover(machine);
    ASSERT_FALSE(staging.empty());

    const auto item = next_install_completes(machine);
    const std::string removed = "running: Removed npm's staging folder \"" + (machine.scope_dir() / staging).string() +
                                "\" left by an earlier install; running npm again";
    EXPECT_NE(std::find(item.begin(), item.end(), removed), item.end()) << testing::PrintToString(item);
  });
}

// An npm of the user's that runs may be using the staging folder right now
// (an npm left running by a program that was killed): the folder is left and
// the install fails saying so; once that npm has ended, the next install
// removes the folder and works.
TEST(NpmLeftover, AStagingFolderIsLeftWhileAnotherNpmOfTheUsersRuns) {
  with_own_processes("NpmLeftover.AStagingFolderIsLeftWhileAnotherNpmOfTheUsersRuns", [] {
    NpmMachine machine;
    if (!machine.available()) GTEST_SKIP() << "no node and npm on PATH";
    OlderNpm older(machine);
    ASSERT_TRUE(older.available);
    const std::string staging = with_a_staging_leftover(machine);
    ASSERT_FALSE(staging.empty());
    // Another npm of the user's, as the system shows it: a script named npm.
    korvane_testing::TempDir other("korvane-other-npm");
    const fs::path other_npm = korvane_testing::write_script(other.path(), "npm", "sleep 600\n");
    auto running = common::process::spawn(common::process::Command(other_npm.string()));
    ASSERT_TRUE(running) << running.error().message();

    InstallRun run(machine);
    run.start();
    ASSERT_TRUE(run.wait());
    EXPECT_EQ(run.sink->completion(), "error") << events_text(run);
    const auto item = run.sink->item("agents.claude.cli");
    ASSERT_FALSE(item.empty());
    EXPECT_NE(item.back().find("(removing npm's staging folder \"" + (machine.scope_dir() / staging).string() +
                               "\": an npm of the user's is running (pid " + std::to_string(running->id()) +
                               ") and may be using it)"),
              std::string::npos)
        << item.back();
    EXPECT_TRUE(fs::exists(machine.scope_dir() / staging / "package.json")) << "removed while an npm ran";

    // Our own child, while it has not been reaped.
    ASSERT_TRUE(running->kill());
    ASSERT_TRUE(running->wait());
    next_install_completes(machine);
  });
}

// What stands in npm's way and is not a folder of the user's own is left,
// and the install fails with npm's own words.
TEST(NpmLeftover, AnOlderNpmBlockedByALinkOrAnotherUsersFolderFailsSayingSo) {
  NpmMachine machine;
  if (!machine.available()) GTEST_SKIP() << "no node and npm on PATH";
  OlderNpm older(machine);
  ASSERT_TRUE(older.available);
  // The installed copy: the older npm's step needs only its folder.
  korvane_testing::write_file(machine.package_dir() / "package.json", R"({"version":"1.0.0"})");
  const std::string staging = machine.staging_name();
  ASSERT_FALSE(staging.empty());
  const fs::path in_the_way = machine.scope_dir() / staging;
  const fs::path elsewhere = machine.path() / "elsewhere";
  korvane_testing::write_file(elsewhere / "keep.txt", "keep");

  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string says;
  } cases[] = {
      {"a link to a folder", [&] { fs::create_directory_symlink(elsewhere, in_the_way); }, "ENOTDIR"},
      {"another user's folder",
       [&] {
         korvane_testing::write_file(in_the_way / "package.json", "{}");
         for (const auto& p : {in_the_way, in_the_way / "package.json"}) {
           ASSERT_EQ(::lchown(p.c_str(), korvane_testing::kSecondUser, korvane_testing::kSecondUser), 0);
         }
       },
       "ENOTEMPTY: directory not empty, rename '" + machine.package_dir().string() + "' -> '" + in_the_way.string() +
           "' (removing npm's staging folder \"" + in_the_way.string() +
           "\": it belongs to another user (uid 65534))"},
  };
  for (const auto& c : cases) {
    if (std::string(c.name) == "another user's folder" && ::geteuid() != 0) continue;
    c.plant();
    InstallRun run(machine);
    run.start();
    ASSERT_TRUE(run.wait()) << c.name;
    EXPECT_EQ(run.sink->completion(), "error") << c.name;
    const auto item = run.sink->item("agents.claude.cli");
    ASSERT_FALSE(item.empty()) << c.name;
    EXPECT_EQ(item.back().rfind("error: npm install -g @anthropic-ai/claude-code@latest failed: npm error code ", 0),
              0u)
        << c.name << events_text(run);
    EXPECT_NE(item.back().find(c.says), std::string::npos) << c.name << events_text(run);
    EXPECT_TRUE(fs::exists(fs::symlink_status(in_the_way))) << c.name << ": it was removed";
    EXPECT_TRUE(fs::exists(elsewhere / "keep.txt")) << c.name;
    fs::remove_all(in_the_way);
  }
}

}  // namespace
