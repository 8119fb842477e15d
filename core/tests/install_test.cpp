/*
 * Exercises the npm install helpers against fake node, npm and login-shell scripts. It covers
 * package spec parsing, the search for npm-cli.js, streaming a child's two output streams to a
 * progress function, and cancellation. It also covers global and per-directory installs, the PATH
 * entry written to the shell profile, and the wording and masking of errors. Every test that
 * starts npm calls fake_tools() first. The fake npm picks its behaviour from the package name in
 * its arguments and from marker files in its working directory, so each test steers it by the
 * names it chooses and the files it plants.
 */
#include "agent/install.hpp"
#include "process/env.hpp"
#include "process/shell_profile.hpp"
#include "support/unicode.hpp"
#include "testing/fixtures.hpp"
#include "testing/namespaces.hpp"
#include "testing/private_tmp.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace common::agent::install;
using common::runtime::block_on;
using korvane_testing::ScopedEnv;
using korvane_testing::TempDir;
using korvane_testing::write_file;
using korvane_testing::write_script;

// Fake node and npm, and a fake login shell that hands the test's own
// environment on. The child environment is computed once per process, so the
// tools are set up once per process too, and behave by their arguments and
// working directory.
const fs::path& fake_tools() {
  static TempDir dir("korvane-npm");  // removed when the process ends
  // A function-local static is initialised only once, so this lambda runs on the first call alone.
  // The scripts are written and SHELL and PATH are set a single time, and every later call returns
  // the same folder.
  static const fs::path root = [] {
    fs::path r = dir.path();
    // The fake node answers -p with its own path wrapped in spaces, so whoever reads the answer
    // has to trim it. Any other invocation is handed to /bin/sh, which is how running npm-cli.js
    // through this node executes the shell script written next.
    write_script(r / "node/bin", "node",
                 "if [ \"$1\" = -p ]; then echo \"  " + (r / "node/bin/node").string() +
                     "  \"; exit 0; fi\nexec /bin/sh \"$@\"\n");
    // npm-cli.js gets no executable bit because it is only run through the fake node. Its prefix
    // command answers by marker files in the working directory, and by default prints a blank line
    // and then $PWD/global padded with spaces, so a reader must skip empty lines and trim. Other
    // commands first echo their arguments as args: [a] [b], then act on the package name. The
    // *fail-pkg* pattern comes after quiet-fail-pkg and wide-fail-pkg because it matches those
    // names too.
    write_file(r / "node/lib/node_modules/npm/bin/npm-cli.js", R"(
case "$1" in
  prefix)
    [ -f "$PWD/prefix-empty" ] && exit 0
    [ -f "$PWD/prefix-fails" ] && { echo '  boom  ' >&2; exit 2; }
    [ -f "$PWD/prefix-fails-quietly" ] && { echo '  no token for that prefix  '; exit 2; }
    [ -f "$PWD/prefix-answer" ] && { cat "$PWD/prefix-answer"; exit 0; }
    echo; echo "  $PWD/global  "; exit 0 ;;
esac
printf 'args:'; for a in "$@"; do printf ' [%s]' "$a"; done; printf '\n'
case "$*" in
  *lines-pkg*) printf 'out1\r\nout2\n'; printf 'err1\n' >&2; printf 'err2\r\n' >&2; printf 'last-no-lf' ;;
  *quiet-fail-pkg*)
    i=1; while [ $i -le 30 ]; do echo "npm notice line $i"; i=$((i + 1)); done
    echo 'npm error 403: token abc is not allowed  '; exit 1 ;;
  *wide-fail-pkg*)
    i=0; while [ $i -lt 3000 ]; do printf '\350\212\202'; i=$((i + 1)); done; exit 1 ;;
  *fail-pkg*) echo 'npm ERR! 404  ' >&2; exit 1 ;;
  *slow-pkg*) sleep 30 & echo $! > "$PWD/bg.pid"; echo started; sleep 30 ;;
  *half-line-pkg*) printf 'started\nhalf a line'; sleep 30 ;;
esac
exit 0
)", 0644);
    // The login shell accepts only -ilc, and then prints the environment as NUL-separated entries
    // via env -0; called any other way it exits 1. PATH keeps /usr/bin and /bin after the fake
    // node so that sh, env, cat and sleep still resolve.
    write_script(r, "login-shell", "[ \"$1\" = -ilc ] && exec env -0\nexit 1\n");
    ::setenv("SHELL", (r / "login-shell").c_str(), 1);
    ::setenv("PATH", ((r / "node/bin").string() + ":/usr/bin:/bin").c_str(), 1);
    return r;
  }();
  return root;
}

// Collects every progress line in arrival order. The mutex lets the callback append while the test
// reads, even when they run on different threads. fn() captures this, so a Lines object has to
// outlive any install it is handed to.
struct Lines {
  std::mutex mutex;
  std::vector<std::string> all;
  ProgressFn fn() {
    return [this](std::string_view l) {
      std::lock_guard lock(mutex);
      all.emplace_back(l);
    };
  }
  std::vector<std::string> with_prefix(const std::string& prefix) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (auto& l : all) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }
};

// A token nobody requests, and one requested already.
common::runtime::CancelToken never() { return {}; }
common::runtime::CancelToken already() {
  common::runtime::CancelToken cancel;
  cancel.request();
  return cancel;
}

// The rows pin the parsing rules. Surrounding spaces are trimmed. A leading @ opens a scope and is
// never the version separator, and a scope with no slash keeps any later @ in its name. A trailing
// @ gives an empty version, not an absent one, so the target stays foo@. The bin name is the part
// after the scope's slash. Only a spec with no version gets @latest appended.
TEST(NpmSpec, SplitsNamesAndVersions) {
  struct Case {
    std::string spec, name;
    std::optional<std::string> version;
    std::string bin, target;
  } cases[] = {
      {"@openai/codex@latest", "@openai/codex", "latest", "codex", "@openai/codex@latest"},
      {"@openai/codex", "@openai/codex", std::nullopt, "codex", "@openai/codex@latest"},
      {"  typescript@5.4.0 ", "typescript", "5.4.0", "typescript", "typescript@5.4.0"},
      {"foo@", "foo", "", "foo", "foo@"},
      {"@scope@x", "@scope@x", std::nullopt, "@scope@x", "@scope@x@latest"},
      {"@anthropic-ai/claude-code@latest", "@anthropic-ai/claude-code", "latest", "claude-code",
       "@anthropic-ai/claude-code@latest"},
      {"plain", "plain", std::nullopt, "plain", "plain@latest"},
  };
  for (const auto& c : cases) {
    auto s = npm_package_spec(c.spec);
    EXPECT_EQ(s.name, c.name) << c.spec;
    EXPECT_EQ(s.version, c.version) << c.spec;
    EXPECT_EQ(npm_package_bin_name(c.spec), c.bin) << c.spec;
    EXPECT_EQ(npm_global_install_target(c.spec), c.target) << c.spec;
  }
  ScopedEnv reg("STARTKIT_NPM_REGISTRY", "https://r.example");
  EXPECT_EQ(npm_install_args({"install", "x"}),
            (std::vector<std::string>{"install", "x", "--registry", "https://r.example"}));
}

TEST(NpmSpec, PackageInstalledInDirectory) {
  TempDir dir;
  write_file(dir / "node_modules/@openai/codex/package.json", R"({"version": "1.2.3"})");
  write_file(dir / "node_modules/@openai/codex/bin.js", "");
  write_file(dir / "node_modules/old/package.json", R"({"version": "latest"})");
  write_file(dir / "node_modules/old/bin.js", "");
  write_file(dir / "node_modules/broken/package.json", "{");
  write_file(dir / "node_modules/broken/bin.js", "");
  fs::create_directories(dir / "node_modules/.bin");
  // The links are relative to the .bin folder, as npm makes them, so they only reach the package's
  // bin.js when resolved from there.
  fs::create_symlink("../@openai/codex/bin.js", dir / "node_modules/.bin/codex");
  fs::create_symlink("../old/bin.js", dir / "node_modules/.bin/old");
  fs::create_symlink("../broken/bin.js", dir / "node_modules/.bin/broken");
  // A spec without a version is satisfied once the executable's link resolves, even when
  // package.json cannot be parsed, as with broken. A spec with a version, latest included, also
  // needs package.json to parse and to hold exactly that string. So 1.2.3 matches @1.2.3 but not
  // @latest, while old matches @latest only because its file says latest.
  struct Case {
    std::string spec, exe;
    bool installed;
  } cases[] = {
      {"@openai/codex", "codex", true},       {"@openai/codex@1.2.3", "codex", true},
      {"@openai/codex@1.2.4", "codex", false}, {"@openai/codex@latest", "codex", false},
      {"old@latest", "old", true},             {"broken@1", "broken", false},
      {"broken", "broken", true},              {"@openai/codex", "missing", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(npm_package_installed_in_dir(c.spec, dir.path(), c.exe), c.installed) << c.spec << " " << c.exe;
  }
  // A package file without the executable is not an install.
  write_file(dir / "node_modules/lone/package.json", R"({"version": "1"})");
  EXPECT_FALSE(npm_package_installed_in_dir("lone@1", dir.path(), "lone"));
}

// The Linux list is the search order: beside node's bin folder, the lib folder next to it, two
// fixed prefixes, then the /usr/share/nodejs path. The macOS list stops after the first four.
TEST(NpmRunner, LooksForNpmInFourPlacesThenDebians) {
  auto linux_list = npm_cli_candidates("/opt/node/bin", common::Platform::Linux);
  EXPECT_EQ(linux_list, (std::vector<fs::path>{"/opt/node/bin/node_modules/npm/bin/npm-cli.js",
                                               "/opt/node/bin/../lib/node_modules/npm/bin/npm-cli.js",
                                               "/opt/homebrew/lib/node_modules/npm/bin/npm-cli.js",
                                               "/usr/local/lib/node_modules/npm/bin/npm-cli.js",
                                               "/usr/share/nodejs/npm/bin/npm-cli.js"}));
  EXPECT_EQ(npm_cli_candidates("/n", common::Platform::MacOS).size(), 4u);

  TempDir dir;
  auto missing = find_npm_cli({dir / "a", dir / "b"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "npm-cli.js not found in any of: [\"" + (dir / "a").string() + "\", \"" +
                                           (dir / "b").string() + "\"] \xE2\x80\x94 is npm installed with Node.js?");
  write_file(dir / "b", "");
  EXPECT_EQ(*find_npm_cli({dir / "a", dir / "b"}), dir / "b");

  // A link to nothing is no npm; a link to a file is.
  fs::create_symlink(dir / "gone", dir / "dangling");
  fs::create_symlink(dir / "b", dir / "link");
  // The existence check follows links. A dangling link is skipped in favour of the next candidate,
  // and a link to a file is returned as the link's own path rather than its target.
  EXPECT_EQ(*find_npm_cli({dir / "dangling", dir / "b"}), dir / "b");
  EXPECT_EQ(*find_npm_cli({dir / "link", dir / "b"}), dir / "link");
  EXPECT_FALSE(find_npm_cli({dir / "dangling"}));
}

// Each line of either stream reaches the progress function prefixed by its stream name. The \r of
// a CRLF ending is removed, and a final unterminated line is still delivered when npm exits. The
// returned texts join the same lines with \n, so last-no-lf comes back as last-no-lf\n, and
// err2\r\n as err2\n.
TEST(NpmRunner, StreamsLinesOfBothStreams) {
  fake_tools();
  TempDir work;
  Lines lines;
  std::vector<std::string> args{"install", "lines-pkg"};
  auto out = block_on(npm_command_streaming(args, work.path(), lines.fn(), never()));
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_TRUE(out->status.success());
  EXPECT_EQ(lines.with_prefix("stdout: "),
            (std::vector<std::string>{"stdout: args: [install] [lines-pkg]", "stdout: out1", "stdout: out2",
                                      "stdout: last-no-lf"}));
  EXPECT_EQ(lines.with_prefix("stderr: "), (std::vector<std::string>{"stderr: err1", "stderr: err2"}));
  EXPECT_EQ(out->stdout_text, "args: [install] [lines-pkg]\nout1\nout2\nlast-no-lf\n");
  EXPECT_EQ(out->stderr_text, "err1\nerr2\n");
}

// On seeing started, the callback reads the pid of the background sleep, notes the time and
// requests the cancel. The fake npm writes bg.pid before printing started, so the file is complete
// when the line arrives. npm itself sleeps 30 seconds, so ending within 2 seconds shows the cancel
// acted at once. The background sleep dying shows the kill reached npm's own child as well.
TEST(NpmRunner, CancellationKillsTheWholeGroupAtTheNextTick) {
  fake_tools();
  TempDir work;
  common::runtime::CancelToken cancel;
  std::atomic<int> bg{-1};
  std::chrono::steady_clock::time_point cancelled_at;
  ProgressFn progress = [&](std::string_view line) {
    if (line == "stdout: started") {
      bg = std::stoi(korvane_testing::read_file(work / "bg.pid"));
      cancelled_at = std::chrono::steady_clock::now();
      cancel.request();
    }
  };
  std::vector<std::string> args{"install", "slow-pkg"};
  auto out = block_on(npm_command_streaming(args, work.path(), progress, cancel));
  auto stopped_after = std::chrono::steady_clock::now() - cancelled_at;
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "install cancelled");
  EXPECT_LT(stopped_after, std::chrono::seconds(2));
  ASSERT_GT(bg.load(), 1);
  EXPECT_TRUE(korvane_testing::process_gone_within(bg)) << "npm's own child outlived the cancel";
}

// npm wrote a line and half of the next when the user cancelled: nothing of
// it reaches the progress function after the cancel.
TEST(NpmRunner, CancelledRunSendsNoHalfLine) {
  fake_tools();
  TempDir work;
  common::runtime::CancelToken cancel;
  Lines lines;
  ProgressFn record = lines.fn();
  ProgressFn progress = [&](std::string_view line) {
    record(line);
    if (line == "stdout: started") cancel.request();
  };
  std::vector<std::string> args{"install", "half-line-pkg"};
  auto out = block_on(npm_command_streaming(args, work.path(), progress, cancel));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "install cancelled");
  // half a line is absent although a normal exit delivers an unterminated last line, as
  // StreamsLinesOfBothStreams shows; after the cancel it is dropped.
  EXPECT_EQ(lines.with_prefix("std"), (std::vector<std::string>{"stdout: args: [install] [half-line-pkg]",
                                                                "stdout: started"}));
}

// npm runs from the folder where these tests plant prefix markers, so the default prefix
// $PWD/global yields this bin folder. Two rounds show that a second install still ends its
// progress with the PATH line but adds no second block to .profile.
TEST(NpmRunner, GlobalInstallPutsTheBinFolderOnPath) {
  fake_tools();
  TempDir home;
  ScopedEnv h("HOME", home.path().string());
  ScopedEnv reg("STARTKIT_NPM_REGISTRY", "https://r.example");
  fs::path bin = home / ".korvane/global/bin";
  for (int round = 0; round < 2; ++round) {
    Lines lines;
    auto out = block_on(auto_install_npm_global_package_with_progress_and_cancel("lines-pkg", lines.fn(), never()));
    ASSERT_TRUE(out) << out.error().full();
    EXPECT_EQ(out->stdout_text,
              "args: [install] [-g] [lines-pkg@latest] [--registry] [https://r.example]\nout1\nout2\nlast-no-lf\n");
    EXPECT_EQ(out->stderr_text, "err1\nerr2\n");
    ASSERT_FALSE(lines.all.empty());
    EXPECT_EQ(lines.all.back(), "Added " + bin.string() + " to user PATH");
  }
  std::string profile = korvane_testing::read_file(home / ".profile");
  // The first and last positions of the marker are equal only when it occurs at most once, so the
  // second round appended no further block.
  EXPECT_EQ(profile.find("# Korvane Startkit PATH"), profile.rfind("# Korvane Startkit PATH"));
  EXPECT_NE(profile.find("$HOME/.korvane/global/bin"), std::string::npos);
}

TEST(NpmRunner, InstallErrorTexts) {
  fake_tools();
  TempDir home;
  ScopedEnv h("HOME", home.path().string());
  fs::create_directories(home / ".korvane");

  auto failed = block_on(auto_install_npm_global_package_with_progress_and_cancel(" fail-pkg ", {}, never()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "npm install -g fail-pkg@latest failed: npm ERR! 404");

  // With the token already requested, the error chain lists the outer context, the command being
  // run, before the cancellation itself.
  auto cancelled = block_on(
      auto_install_npm_global_package_with_progress_and_cancel("slow-pkg", {}, already()));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().chain(),
            (std::vector<std::string>{"running npm install -g slow-pkg@latest", "install cancelled"}));

  // prefix-empty makes the query exit 0 with no output, which is reported as an error instead of
  // being used as a folder. The marker is removed so the next case sees only its own.
  write_file(home / ".korvane/prefix-empty", "");
  auto empty = block_on(auto_install_npm_global_package_with_progress_and_cancel("ok-pkg", {}, never()));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "npm prefix -g returned no output");
  fs::remove(home / ".korvane/prefix-empty");

  write_file(home / ".korvane/prefix-fails", "");
  auto prefix = block_on(npm_global_bin_dir(home / ".korvane"));
  ASSERT_FALSE(prefix);
  EXPECT_EQ(prefix.error().message(), "npm prefix -g failed: boom");

  auto dir_failed = block_on(
      auto_install_npm_package_in_dir_with_progress_and_cancel("fail-pkg", home / "managed", {}, never()));
  ASSERT_FALSE(dir_failed);
  EXPECT_EQ(dir_failed.error().message(), "npm install fail-pkg failed: npm ERR! 404");

  // A regular file where a parent folder belongs makes creating the target fail, and the error
  // quotes the path that could not be made.
  write_file(home / "a-file", "");
  auto no_dir = block_on(
      auto_install_npm_package_in_dir_with_progress_and_cancel("x", home / "a-file/sub", {}, never()));
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().message(), "creating \"" + (home / "a-file/sub").string() + "\"");
}

// The package file of a managed directory is whole or absent: on a full disk
// none is left behind (an existing one is never rewritten, so an empty one
// would stay for good), and the error names the cause. Runs in a mount
// namespace with a 64 KiB tmpfs.
TEST(NpmRunner, ManagedPackageFileIsWholeOrAbsentOnAFullDisk) {
  if (!korvane_testing::in_private_tmp()) return;
  fake_tools();
  ASSERT_TRUE(korvane_testing::mount_tmpfs("/tmp/small", "64k"));
  ScopedEnv h("HOME", "/tmp/small/home");
  const fs::path dir = "/tmp/small/managed";
  fs::create_directories(dir);
  // fill_up takes the remaining space, so writing package.json fails with the system's own ENOSPC
  // text, and the managed folder must end up with no entries at all.
  ASSERT_TRUE(korvane_testing::fill_up("/tmp/small/fill"));
  auto full = block_on(auto_install_npm_package_in_dir_with_progress_and_cancel("x", dir, {}, never()));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().full(), "writing package.json: No space left on device");
  EXPECT_EQ(korvane_testing::entries_of(dir), std::vector<std::string>{});
  fs::remove("/tmp/small/fill");
  auto room = block_on(auto_install_npm_package_in_dir_with_progress_and_cancel("x", dir, {}, never()));
  ASSERT_TRUE(room) << room.error().full();
  EXPECT_EQ(korvane_testing::read_file(dir / "package.json"), kManagedPackageJson);
}

// A folder npm names counts only when it is absolute: a relative one would
// be made below the program's working directory and put on PATH as a
// folder every shell reads from its own working directory.
TEST(NpmRunner, AGlobalPrefixThatIsNotAbsoluteIsRefusedAndNothingIsWritten) {
  fake_tools();
  TempDir home;
  TempDir cwd;
  ScopedEnv h("HOME", home.path().string());
  korvane_testing::ScopedCwd in(cwd.path());
  fs::create_directories(home / ".korvane");
  struct Case {
    std::string answer;
    std::optional<std::string> bin;  // nullopt: refused
  } cases[] = {
      {"relprefix\n", std::nullopt},
      {"  relprefix  \n", std::nullopt},
      {"./local\n", std::nullopt},
      {"~/npm-global\n", std::nullopt},
      {"relprefix\n/opt/npm\n", "/opt/npm/bin"},
  };
  // Every refused answer is a single line whose trimmed text is relative, ~/npm-global included.
  // The multi-line answer is accepted because its last line, /opt/npm, is absolute, and the bin
  // folder is that plus /bin.
  for (const auto& c : cases) {
    write_file(home / ".korvane/prefix-answer", c.answer);
    if (c.bin) {
      auto bin = block_on(npm_global_bin_dir(home / ".korvane"));
      ASSERT_TRUE(bin) << c.answer << ": " << bin.error().full();
      EXPECT_EQ(*bin, fs::path(*c.bin)) << c.answer;
      continue;
    }
    auto out = block_on(auto_install_npm_global_package_with_progress_and_cancel("ok-pkg", {}, never()));
    ASSERT_FALSE(out) << c.answer;
    EXPECT_EQ(out.error().message(), "npm prefix -g named a folder that is not an absolute path: \"" +
                                         std::string(common::unicode::trim(c.answer)) + "\"");
    EXPECT_EQ(korvane_testing::entries_of(cwd.path()), std::vector<std::string>{}) << c.answer;
    EXPECT_FALSE(fs::exists(home / ".profile")) << c.answer;
  }
  // Asked directly, the PATH block refuses a relative folder too.
  auto direct = common::process::env::ensure_user_path_dir("relprefix/bin");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message(), "not an absolute path: \"relprefix/bin\"");
  EXPECT_EQ(korvane_testing::entries_of(cwd.path()), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(home / ".profile"));
}

// The mask sees exactly what npm wrote: its lines and the standard error a
// failure quotes; the runner's own texts (targets, paths) pass it by.
TEST(NpmRunner, MasksOnlyWhatNpmWrote) {
  fake_tools();
  TempDir home;
  ScopedEnv h("HOME", home.path().string());
  ScopedEnv reg("STARTKIT_NPM_REGISTRY", "https://r.example");
  const MaskFn mask = [](std::string_view text) { return "<" + std::string(text) + ">"; };

  Lines lines;
  auto out = block_on(auto_install_npm_global_package_with_progress_and_cancel("lines-pkg", lines.fn(), never(), mask));
  ASSERT_TRUE(out) << out.error().full();
  // Each output line is masked on its own, inside the stream prefix. The PATH line the runner
  // writes itself stays unmasked, as does the stderr_text returned to the caller.
  EXPECT_EQ(lines.with_prefix("stdout: "),
            (std::vector<std::string>{"stdout: <args: [install] [-g] [lines-pkg@latest] [--registry] [https://r.example]>",
                                      "stdout: <out1>", "stdout: <out2>", "stdout: <last-no-lf>"}));
  EXPECT_EQ(lines.with_prefix("stderr: "), (std::vector<std::string>{"stderr: <err1>", "stderr: <err2>"}));
  EXPECT_EQ(lines.all.back(), "Added " + (home / ".korvane/global/bin").string() + " to user PATH");
  EXPECT_EQ(out->stderr_text, "err1\nerr2\n");  // what the caller gets back is npm's own

  auto failed = block_on(auto_install_npm_global_package_with_progress_and_cancel("fail-pkg", {}, never(), mask));
  ASSERT_FALSE(failed);
  // In a failure message only npm's quoted standard error is masked; the command head before it is
  // the runner's own text.
  EXPECT_EQ(failed.error().message(), "npm install -g fail-pkg@latest failed: <npm ERR! 404>");
  auto dir_failed =
      block_on(auto_install_npm_package_in_dir_with_progress_and_cancel("fail-pkg", home / "managed", {}, never(), mask));
  ASSERT_FALSE(dir_failed);
  EXPECT_EQ(dir_failed.error().message(), "npm install fail-pkg failed: <npm ERR! 404>");
  write_file(home / ".korvane/prefix-fails", "");
  auto prefix = block_on(npm_global_bin_dir(home / ".korvane", mask));
  ASSERT_FALSE(prefix);
  EXPECT_EQ(prefix.error().message(), "npm prefix -g failed: <boom>");
  auto cancelled =
      block_on(auto_install_npm_global_package_with_progress_and_cancel("slow-pkg", {}, already(), mask));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "running npm install -g slow-pkg@latest");
}

// An npm that fails writing only to standard output: the failure quotes the
// last lines of it, masked like standard error, and never more than 2 KiB.
TEST(NpmRunner, AFailureWithNothingOnStandardErrorQuotesTheEndOfStandardOutput) {
  fake_tools();
  TempDir home;
  ScopedEnv h("HOME", home.path().string());
  fs::create_directories(home / ".korvane");
  // Each occurrence of token becomes ***. The search resumes at the replacement, which cannot
  // contain token, so the loop ends.
  const MaskFn mask = [](std::string_view text) {
    std::string out(text);
    for (auto at = out.find("token"); at != std::string::npos; at = out.find("token", at)) out.replace(at, 5, "***");
    return out;
  };
  std::string last_lines;
  // The fake npm writes 30 notice lines and then the error line to standard output, 31 lines in
  // all. The quote is the last ten: notices 22 to 30 plus the error, with its trailing spaces
  // trimmed and token masked.
  for (int i = 22; i <= 30; ++i) last_lines += "npm notice line " + std::to_string(i) + "\n";
  last_lines += "npm error 403: *** abc is not allowed";

  auto global = block_on(auto_install_npm_global_package_with_progress_and_cancel("quiet-fail-pkg", {}, never(), mask));
  ASSERT_FALSE(global);
  EXPECT_EQ(global.error().message(), "npm install -g quiet-fail-pkg@latest failed: " + last_lines);
  auto in_dir = block_on(
      auto_install_npm_package_in_dir_with_progress_and_cancel("quiet-fail-pkg", home / "managed", {}, never(), mask));
  ASSERT_FALSE(in_dir);
  EXPECT_EQ(in_dir.error().message(), "npm install quiet-fail-pkg failed: " + last_lines);

  write_file(home / ".korvane/prefix-fails-quietly", "");
  auto prefix = block_on(npm_global_bin_dir(home / ".korvane", mask));
  ASSERT_FALSE(prefix);
  EXPECT_EQ(prefix.error().message(), "npm prefix -g failed: no *** for that prefix");

  // One line of 9000 bytes: its end, cut between characters.
  auto wide = block_on(auto_install_npm_global_package_with_progress_and_cancel("wide-fail-pkg", {}, never(), mask));
  ASSERT_FALSE(wide);
  const std::string head = "npm install -g wide-fail-pkg@latest failed: ";
  const std::string message = wide.error().message();
  ASSERT_EQ(message.rfind(head, 0), 0u) << message;
  const std::string quoted = message.substr(head.size());
  EXPECT_LE(quoted.size(), 2048u);
  EXPECT_GE(quoted.size(), 2040u);
  EXPECT_TRUE(common::unicode::is_valid_utf8(quoted));
  EXPECT_EQ(quoted.size() % 3, 0u);
  EXPECT_EQ(quoted.substr(quoted.size() - 3), "\xE8\x8A\x82");
}

// A FIFO where settings.json belongs (the settings and the registry are read
// from it during an install) neither holds the install up nor keeps a
// cancel from ending it: the settings count as damaged and the default
// registry is used; the FIFO stays.
TEST(NpmRunner, SettingsThatAreAFifoHoldNoInstallUp) {
  fake_tools();
  TempDir home;
  ScopedEnv h("HOME", home.path().string());
  // Both registry variables are cleared, so the registry can only come from settings.json. As a
  // FIFO it must count as damaged, which leaves the default mirror.
  ScopedEnv reg("STARTKIT_NPM_REGISTRY", std::nullopt);
  ScopedEnv reg2("KORVANE_NPM_REGISTRY", std::nullopt);
  const fs::path settings = home / ".korvane/settings.json";
  fs::create_directories(settings.parent_path());
  ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0);
  const auto release = [&] { korvane_testing::release_fifo(settings); };

  std::optional<common::Result<InstallOutput>> out;
  EXPECT_TRUE(korvane_testing::finishes_within(
      [&] { out = block_on(auto_install_npm_global_package_with_progress_and_cancel("ok-pkg", {}, never())); },
      std::chrono::seconds(20), release));
  ASSERT_TRUE(out && *out) << (out ? out->error().full() : "");
  EXPECT_EQ((*out)->stdout_text, "args: [install] [-g] [ok-pkg@latest] [--registry] [" +
                                     std::string(common::process::env::kMirrorNpmRegistry) + "]\n");

  std::optional<common::Result<InstallOutput>> cancelled;
  EXPECT_TRUE(korvane_testing::finishes_within(
      [&] {
        cancelled = block_on(auto_install_npm_global_package_with_progress_and_cancel("slow-pkg", {}, already()));
      },
      std::chrono::seconds(20), release));
  ASSERT_TRUE(cancelled);
  ASSERT_FALSE(*cancelled);
  // root() is the innermost cause, the cancellation, beneath the running-npm context.
  EXPECT_EQ(cancelled->error().root(), "install cancelled");
  EXPECT_TRUE(fs::is_fifo(settings));
}

// A directory install passes the spec to npm untouched, spaces included. It uses the variable set
// by reg2 when the one cleared by reg is unset, and it creates the missing parent folders.
TEST(NpmRunner, InstallIntoADirectoryWritesItsPackageFileOnce) {
  fake_tools();
  TempDir root;
  ScopedEnv reg("STARTKIT_NPM_REGISTRY", std::nullopt);
  ScopedEnv reg2("KORVANE_NPM_REGISTRY", "https://k.example");
  fs::path dir = root / "managed/plugins";
  auto out = block_on(
      auto_install_npm_package_in_dir_with_progress_and_cancel(" lines-pkg@1 ", dir, {}, never()));
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_EQ(out->stdout_text.substr(0, out->stdout_text.find('\n')),
            "args: [install] [ lines-pkg@1 ] [--registry] [https://k.example]");
  std::string pkg = korvane_testing::read_file(dir / "package.json");
  EXPECT_EQ(pkg, "{\n  \"name\": \"korvane-managed\",\n  \"private\": true\n}");
  EXPECT_EQ(pkg.size(), 50u);

  // An existing package.json, whatever it holds, is left as it is by a later install.
  write_file(dir / "package.json", "{\"name\": \"mine\"}\n");
  ASSERT_TRUE(block_on(auto_install_npm_package_in_dir_with_progress_and_cancel("lines-pkg", dir, {}, never())));
  EXPECT_EQ(korvane_testing::read_file(dir / "package.json"), "{\"name\": \"mine\"}\n");
}

}  // namespace
