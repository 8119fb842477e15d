// The platform as a value. Every behaviour that differs between macOS,
// Windows and Linux takes a Platform argument (defaulting to the build's own),
// so every branch compiles and is exercised by the tests on any host.
#pragma once

#include <optional>
#include <string_view>

// Records name a field after each platform (`macos`, `windows`, `linux`); GNU
// dialects of C++ predefine `linux` as a macro, which would break them.
#ifdef linux
#undef linux
#endif

namespace common {

enum class Platform { MacOS, Windows, Linux };

// The platform this program was built for.
constexpr Platform build_platform() {
#if defined(__APPLE__)
  return Platform::MacOS;
#elif defined(_WIN32)
  return Platform::Windows;
#else
  return Platform::Linux;
#endif
}

// "macos", "windows", "linux".
constexpr std::string_view platform_name(Platform p) {
  switch (p) {
    case Platform::MacOS: return "macos";
    case Platform::Windows: return "windows";
    case Platform::Linux: return "linux";
  }
  return "linux";
}

constexpr std::optional<Platform> parse_platform(std::string_view name) {
  if (name == "macos") return Platform::MacOS;
  if (name == "windows") return Platform::Windows;
  if (name == "linux") return Platform::Linux;
  return std::nullopt;
}

}  // namespace common
