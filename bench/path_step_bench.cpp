// The PATH step (ensure_user_path_dir) against the floor of its checks.
//
// A temporary HOME holds a profile as Debian's skeleton makes it (a
// .profile that reads .bashrc), bash being the user's shell, so that two
// shells read the profile at login (sh and bash). Times, every round in an
// order rotated from round to round:
//   block added      the step on the profile without the block: the edit and
//                    the syntax check of each shell that reads the profile
//   folder there     the step on a profile that has the block already
//   floor            the checks an edit cannot do without: `sh -n` and
//                    `bash -n` of the edited profile, through the process
//                    runner
// and prints the minimum, median and maximum of each and of the per-round
// ratios against the floor. A step that also checked the profile as it was
// before the edit, whether needed or not, runs twice the floor's shells.
//
//   path_step_bench [rounds=20]
#include "process/command.hpp"
#include "process/shell_profile.hpp"
#include "support.hpp"
#include "testing/fixtures.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

const std::string kProfile(korvane_testing::kDebianProfile);

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const korvane_testing::TempDir dir("korvane-path-step-bench");
  const fs::path home = dir.path();
  const fs::path profile = home / ".profile";
  const fs::path folder = home / ".npm-global/bin";
  korvane_testing::ScopedEnv h("HOME", home.string());
  korvane_testing::ScopedEnv s("SHELL", "/bin/bash");
  korvane_testing::ScopedEnv z("ZDOTDIR", std::nullopt);
  korvane_testing::write_file(home / ".bashrc", "case $- in *i*) ;; *) return;; esac\nalias ll='ls -alF'\n");
  const std::string with_block = kProfile + common::process::env::path_block("$HOME/.npm-global/bin");

  bool failed = false;
  auto step = [&](const std::string& before) {
    korvane_testing::write_file(profile, before);
    auto r = common::process::env::ensure_user_path_dir(folder, {});
    if (!r) {
      std::fprintf(stderr, "the PATH step failed: %s\n", r.error().full().c_str());
      failed = true;
    }
    if (korvane_testing::read_file(profile) != with_block) failed = true;
  };
  auto floor = [&] {
    korvane_testing::write_file(profile, with_block);
    for (const char* shell : {"/bin/sh", "/bin/bash"}) {
      auto out = common::process::run(common::process::Command(shell).args({"-n", profile.string()}));
      if (!out || !out->status.success()) failed = true;
    }
  };
  const auto times = korvane_bench::timed_rounds(rounds, {
      [&] { step(kProfile); },
      [&] { step(with_block); },
      floor,
  });
  std::printf("the PATH step on a Debian home's .profile, read by sh and bash; %d rounds, the order rotated\n",
              rounds);
  korvane_bench::print_against_floor({"block added", "folder there", "floor (sh -n, bash -n)"}, times, "%10.2f");
  if (failed) std::printf("  the step did not leave the profile as expected\n");
  return failed ? 2 : 0;
}
