// The shell-profile editor: the start-up file a user's login shell reads, and
// the PATH block that puts a folder on the PATH of every later shell.
//
// ensure_user_path_dir() is the one writer. It puts a folder on PATH only as
// a whole PATH entry: a folder whose path holds ":" is refused (PATH would
// split it in two, one half relative). It counts the folder as there only
// when a line of the profile that is not a comment assigns PATH (`PATH=`,
// `PATH+=`, either after `export`, or zsh's `path=(` and `path+=(`, as a
// command) a value that holds it as a whole entry; what any environment has
// on PATH does not count, since the block adds nothing where the folder is
// there already and leaving it out where it was needed leaves the folder
// off. Blocks of ours that an earlier write left unfinished (their own
// `case` not closed) are completed (or, when what is left does not say which
// folder they name, taken out) before anything is added, and an edit after
// which the profile no longer reads in its shell is put back, unless the
// file changed meanwhile. A profile of more than 4 MiB is no start-up file
// and is left as it is.
#pragma once

#include "process/spawn.hpp"
#include "support/platform.hpp"
#include "support/result.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace common::process::env {

// How long one syntax check of the profile (`sh -n`) may take.
inline constexpr std::chrono::milliseconds kProfileCheckLimit{10000};

// The start-up file in `home` that the login shell `shell` (the value of
// SHELL; empty when unset) reads, and so the one the PATH block goes into:
// for zsh ".zshrc" in `zdotdir` when that is an absolute path (zsh reads its
// start-up files there instead of the home), else in the home; for bash the
// first of ".bash_profile", ".bash_login" and ".profile" that exists, since
// bash's login shell reads that one and no other (a new ".bash_profile" would
// switch off the user's ".profile"), and when none does a new ".profile" on
// Linux (which bash, sh and the display manager read) or ".bash_profile"
// elsewhere; ".profile" for any other shell.
std::filesystem::path shell_profile_in(const std::filesystem::path& home, std::string_view shell,
                                       std::string_view zdotdir, Platform platform);
// shell_profile_in for the user's home, SHELL, and ZDOTDIR as the login
// shell has it (`login_env`, the enriched environment), else as the program
// has it. Without a home (HOME and USERPROFILE unset, empty, relative or not
// valid UTF-8) an error that says why: the shared /tmp that stands in for it
// is read by no login shell. For zsh, a ZDOTDIR that is relative, or is not
// a folder of the user's own (another user's, one others may write to; a
// missing one counts by the nearest folder above it), is an error that
// names it.
Result<std::filesystem::path> shell_profile_path(const EnvMap& login_env, Platform platform = build_platform());

// The PATH block appended to the profile for a path expression.
std::string path_block(std::string_view expression);
// Backslashes doubled, then ", ` and $ escaped: safe inside "...".
std::string escape_double_quoted_shell_path(std::string_view text);

// Makes sure `dir` exists and that the user's shell profile
// (shell_profile_path) puts it on PATH, the login shell being the one behind
// the enriched environment. Without a home, with a ZDOTDIR refused, or for a
// folder whose path holds ":", it fails before anything is made or written.
Result<void> ensure_user_path_dir(const std::filesystem::path& dir, Platform platform = build_platform());
// The same with the login shell's environment given (its ZDOTDIR).
Result<void> ensure_user_path_dir(const std::filesystem::path& dir, const EnvMap& login_env,
                                  Platform platform = build_platform());

}  // namespace common::process::env
