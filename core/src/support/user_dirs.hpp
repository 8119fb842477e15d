// Places of the current user's own. A fixed name in the machine's shared
// temporary directory belongs to whichever user makes it first, so what the
// program keeps outside the home (a socket, an icon file) goes to a folder
// of the user's alone: the runtime folder when there is one, else a folder
// the caller names below the user's data folder, and only as a last resort
// to a name in /tmp that carries the user's id; either way the caller still
// checks what it finds there.
#pragma once

#include "support/result.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace common::user_dirs {

// Why `dir` is not a folder of this user alone, in words for an error
// ("it belongs to another user"), or nullopt when it is one: a directory,
// not a symbolic link, owned by the effective user, that others cannot
// write to, nor its group unless that group is the user's private group
// (the user's primary group, named as the user, with no member but the
// user: what systems that give each user a group of their own and the
// umask 002 make of every folder).
std::optional<std::string> not_private_because(const std::filesystem::path& dir);
// The same for an entry already looked at (lstat, or fstat of a descriptor
// opened without following a link).
std::optional<std::string> not_private_because(const struct stat& st);

// The user's runtime folder as this launch's environment names it:
// XDG_RUNTIME_DIR when it is set, absolute and a folder of this user alone
// (see not_private_because). Read afresh on every call; nullopt otherwise.
std::optional<std::filesystem::path> runtime_dir();

// The runtime folder the system made for the user's logins,
// /run/user/<uid>, when it is a folder of this user alone, whether or not
// XDG_RUNTIME_DIR names it: every launch of the user finds the same one,
// from the desktop, a terminal after `su -l`, ssh or cron. nullopt otherwise.
std::optional<std::filesystem::path> login_runtime_dir();

// The one folder where the program keeps what lasts while it runs (the
// single-instance socket, the tray icon's file), the same for every launch
// of the user whatever its environment: /run/user/<uid> when it is a
// folder of this user alone (login_runtime_dir), else `own`, the program's
// folder below the user's data folder (empty: none), made a folder of the
// user's alone here (ensure_private_dir below its parent). Fails saying why
// neither can be had.
common::Result<std::filesystem::path> run_folder(const std::filesystem::path& own);

// `name`, a dash and the effective user's id: "dev_korvane_desktop_si-1000".
std::string with_user_id(std::string_view name);

// Makes sure `dir`, which must lie below `base`, and every level between
// them is a directory of this user alone: missing levels are made with mode
// 0700; an existing level that is a symbolic link, not a directory, another
// user's or writable by others (see not_private_because) fails with
// "<what> "<level>" is not safe to use: <why>". Whoever may replace a level
// may put there what the program then runs or trusts.
//
// `base` is the user's own folder the caller names (the cache folder, the
// data folder): a link there is followed, since only the user can have put
// it in their home, but what it leads to must be a directory of this user
// that others cannot write to ("folder "<base>" is not safe to
// use: <why>"). A missing base is made with mode 0700 when its parent
// exists; nothing above it is ever made.
common::Result<void> ensure_private_dir(const std::filesystem::path& base, const std::filesystem::path& dir,
                                        std::string_view what);

// Only the checks of ensure_private_dir, for what exists: a base or level
// that does not exist passes, and nothing is made.
common::Result<void> check_private_dir(const std::filesystem::path& base, const std::filesystem::path& dir,
                                       std::string_view what);

}  // namespace common::user_dirs
