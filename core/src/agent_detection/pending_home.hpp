// Stand-in for the configuration module's home directory until it lands.
#pragma once

#include <cstdlib>
#include <filesystem>

namespace common::agent_detection::detail {

inline std::filesystem::path home_dir() {
  if (const char* home = std::getenv("HOME")) return home;
  if (const char* profile = std::getenv("USERPROFILE")) return profile;
  return "/tmp";
}

inline std::filesystem::path data_dir() { return home_dir() / ".korvane"; }

}  // namespace common::agent_detection::detail
