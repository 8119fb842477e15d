// Small file and system-error helpers shared by the services.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace common::files {

// The whole file as bytes, or nullopt when it cannot be opened or read.
std::optional<std::string> read_bytes(const std::filesystem::path& path);

// Writes all of `bytes` to `fd` (retrying short writes and EINTR). 0, or the
// errno of the failure.
int write_all(int fd, std::string_view bytes);

// The system's text for an errno value ("No such file or directory").
std::string error_text(int err);

}  // namespace common::files
