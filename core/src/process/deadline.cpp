/*
 * Turns a steady-clock deadline into poll() milliseconds: a passed one gives 0, and rounding up
 * keeps waits from ending early.
 */
#include "process/deadline.hpp"

namespace common::process {

int ms_until(std::chrono::steady_clock::time_point t) {
  auto left = t - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 60'000 ? 60'000 : static_cast<int>(ms);
}

}  // namespace common::process
