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

#include <filesystem>
#include <optional>
#include <string_view>

namespace common::agent::install {

struct StagingLeftover {
  std::filesystem::path package_dir;  // .../node_modules/<name>
  std::filesystem::path staging_dir;  // beside it: .<last part of the name>-<8 letters and digits>
};

// The staging folder npm's failure output (its standard error) names, when
// npm failed renaming the folder of `package_name` ("name" or "@scope/name")
// onto its staging folder because that is not empty. Nothing for any other
// failure, another package, a folder that is not npm's staging shape or not
// beside the package's folder, or output whose lines do not agree.
std::optional<StagingLeftover> staging_leftover_in(std::string_view npm_stderr, std::string_view package_name);

// Removes the staging folder and everything in it, only when it is a real
// folder (a link is never followed, neither there nor inside it) of the
// user's own (owned by the effective user), on the same file system as the
// folder holding it, and nothing inside it is another mount. Fails, saying
// why, otherwise; what was removed before a failure inside stays removed.
Result<void> remove_staging_leftover(const StagingLeftover& leftover);

}  // namespace common::agent::install
