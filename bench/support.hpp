// Helpers shared by the benchmark programs: the clock and fake tools.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/fixtures.hpp"

namespace korvane_bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Writes an executable shell script at `path` whose body follows "#!/bin/sh".
inline void write_tool(const std::filesystem::path& path, const std::string& body) {
  korvane_testing::write_script(path.parent_path(), path.filename().string(), body);
}

}  // namespace korvane_bench
