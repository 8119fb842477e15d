// npm's staging folder of a package, and the one left behind in its way.
//
// Before npm puts a new copy of a package in place it moves the installed
// copy aside, into a folder beside it named "." + the folder's name + "-" + 8
// letters and digits (derived from the folder's path, so the same on every
// run: `<prefix>/lib/node_modules/.name-AbCd1234`, or inside the `@scope`
// folder for a scoped package), and deletes that folder once the new copy is
// in place; stopped by SIGTERM it moves the old copy back. Killed in between
// (the program killed, a power cut), it leaves the folder, and every later
// install of the package fails renaming the package's folder onto it:
//
//   npm error code ENOTEMPTY
//   npm error syscall rename
//   npm error path /p/lib/node_modules/@scope/name
//   npm error dest /p/lib/node_modules/@scope/.name-AbCd1234
//   npm error errno -39
//   npm error ENOTEMPTY: directory not empty, rename '/p/lib/node_modules/@scope/name' -> '/p/lib/node_modules/@scope/.name-AbCd1234'
//
// (older npm writes "npm ERR!" where newer npm writes "npm error").
//
//   if (auto left = staging_leftover_in(stderr_text, "@scope/name")) {
//     auto removed = remove_staging_leftover(*left);   // the user's own real folder only
//   }
#pragma once

#include "support/result.hpp"

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::agent::install {

struct StagingLeftover {
  std::filesystem::path package_dir;  // .../node_modules/<name>
  std::filesystem::path staging_dir;  // beside it: .<last part of the name>-<8 letters and digits>
};

// The staging folder npm's failure output (its standard error) names, when
// npm failed renaming `package_dir`, the run's own folder of the package
// (`<prefix>/lib/node_modules/<name>`, `<dir>/node_modules/<name>`), onto its
// staging folder because that is not empty. Only npm's own error block
// counts: the fields of the first "code" line and those right after it (a
// failing install script's output, which npm passes on as error lines of
// its own further down, never does). Nothing for any other failure, another
// folder, a folder that is not npm's staging shape or not beside the
// package's folder, or lines that do not agree.
std::optional<StagingLeftover> staging_leftover_in(std::string_view npm_stderr,
                                                   const std::filesystem::path& package_dir);

// Removes the staging folder and everything in it, only when it is a real
// folder (a link is never followed, neither there nor inside it) of the
// user's own (owned by the effective user), and never across a mount, a
// bind mount included (files::remove_tree), and, once it is found to be
// one, only when `npm_running` (when given) names no npm that runs (see
// running_npm_of_user). Fails, saying why, otherwise; what was removed
// before a failure inside stays removed.
Result<void> remove_staging_leftover(const StagingLeftover& leftover,
                                     const std::function<std::optional<int>()>& npm_running = {});

// The first npm of the user's that is running (a process of the effective
// user whose program or script is npm: `npm ...`, `node .../npm-cli.js`), by
// its pid; nothing when there is none. An npm left running by a program that
// was killed may be in the middle of an install, its staging folder in use.
std::optional<int> running_npm_of_user();

// What an npm install of one package may leave half done when it is killed,
// and what stood there before it began, so that only what that run made is
// put back.
struct InstallPlace {
  std::filesystem::path package_dir;  // the run's own <node_modules>/<name>
  std::filesystem::path bin_dir;      // where npm links the package's commands
  bool package_was_there = false;
  // The staging folders of the package beside its folder before the run
  // (name, device and inode).
  struct Seen {
    std::string name;
    dev_t dev;
    ino_t ino;
  };
  std::vector<Seen> staging_before;
};

// The place of a package in the folder `node_modules` (global:
// `<prefix>/lib/node_modules` with `<prefix>/bin`; in a folder:
// `<dir>/node_modules` with its `.bin`), as it stands now. Nothing for a name
// that is not a package name.
std::optional<InstallPlace> install_place(const std::filesystem::path& node_modules,
                                          const std::filesystem::path& bin_dir, std::string_view package_name);

// After npm was killed in the middle of installing at `place`, puts back
// what npm itself puts back when it is let finish: the old copy from the
// staging folder this run made in place of the partial new one, with the
// commands its package.json names linked again in the bin folder where npm
// removed them, or, on a first install, the partial package removed with the
// links in the bin folder that lead into it. Only folders of the user's own inside the place,
// never through a link or across a mount. Says what it did ("nothing to put
// back" when npm had not begun); fails saying why it left something.
Result<std::string> put_back_after_kill(const InstallPlace& place);

}  // namespace common::agent::install
