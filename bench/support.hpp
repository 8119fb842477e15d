// Helpers shared by the benchmark programs: the clock and fake tools.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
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

// Prints "<label>  min  median  max" of `values` with `format` (one number).
inline void print_spread(const char* label, std::vector<double> values, const char* format) {
  std::sort(values.begin(), values.end());
  std::printf("  %-30s", label);
  for (double v : {values.front(), median(values), values.back()}) std::printf(format, v);
  std::printf("\n");
}

// The per-round ratios a[i] / b[i].
inline std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> out;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (b[i] > 0) out.push_back(a[i] / b[i]);
  return out;
}

// Prints the spread of each contestant's times in ms (labels[i], times[i]),
// the last one being the floor, then of each other one's per-round ratios
// to the floor.
inline void print_against_floor(const std::vector<std::string>& labels, const std::vector<std::vector<double>>& times,
                                const char* format) {
  std::printf("  %-30s%10s%10s%10s\n", "ms", "min", "median", "max");
  for (std::size_t i = 0; i < labels.size(); ++i) print_spread(labels[i].c_str(), times[i], format);
  for (std::size_t i = 0; i + 1 < labels.size(); ++i)
    print_spread((labels[i] + " / floor").c_str(), ratios(times[i], times.back()), "%10.2f");
}

// Runs every step once per round, `rounds` times, the order rotated by one
// step from round to round, and answers each step's times in ms.
inline std::vector<std::vector<double>> timed_rounds(int rounds, const std::vector<std::function<void()>>& steps) {
  std::vector<std::vector<double>> times(steps.size());
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t k = 0; k < steps.size(); ++k) {
      const std::size_t i = (k + static_cast<std::size_t>(r)) % steps.size();
      const auto start = Clock::now();
      steps[i]();
      times[i].push_back(ms_since(start));
    }
  }
  return times;
}

// Runs job(i) for every i below `count` on `width` threads at once.
inline void run_in_parallel(std::size_t count, std::size_t width, const std::function<void(std::size_t)>& job) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < std::min(width, count); ++t) {
    threads.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < count;) job(i);
    });
  }
  for (auto& t : threads) t.join();
}

// Writes an executable shell script at `path` whose body follows "#!/bin/sh".
inline void write_tool(const std::filesystem::path& path, const std::string& body) {
  korvane_testing::write_script(path.parent_path(), path.filename().string(), body);
}

}  // namespace korvane_bench
