// Places of the current user's own. A fixed name in the machine's shared
// temporary directory belongs to whichever user makes it first, so what the
// program keeps there (a work folder, a socket) goes to the user's runtime
// folder when there is one, and otherwise to a name that carries the user's
// id; either way the caller still checks what it finds there.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace common::user_dirs {

// Why `dir` is not a folder of this user alone, in words for an error
// ("it belongs to another user"), or nullopt when it is one: a directory,
// not a symbolic link, owned by the effective user, that neither group nor
// others can write to.
std::optional<std::string> not_private_because(const std::filesystem::path& dir);

// The user's runtime folder: XDG_RUNTIME_DIR when it is set, absolute and a
// folder of this user alone (see not_private_because). Read afresh on every
// call; nullopt otherwise.
std::optional<std::filesystem::path> runtime_dir();

// `name`, a dash and the effective user's id: "korvane-startkit-1000".
std::string with_user_id(std::string_view name);

}  // namespace common::user_dirs
