// Reading a whole file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace common {

// The file's bytes, or nothing when it cannot be opened or read (missing,
// no permission, a directory, ...).
std::optional<std::string> read_file_text(const std::filesystem::path& path);

}  // namespace common
