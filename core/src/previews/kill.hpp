// Stopping the process groups that listen on TCP ports: lsof and ps (found
// on the program's own PATH) name them, the kill(2) system call signals them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::previews::kill {

// How long each of lsof and ps may run before it is killed: the exit
// must not hang on one of them.
inline constexpr std::chrono::seconds kCommandLimit{10};
inline constexpr std::chrono::milliseconds kTermGrace{500};

// TERM to the process group of every process listening on one of `ports`
// (never group 0, 1 or this program's own), then after 500 ms KILL.
void kill_pids_on_ports(const std::vector<std::uint16_t>& ports);

// Sends `sig` to the whole process group `pgid` with kill(2). Refuses (false,
// nothing sent) a group id below 2 and this program's own group, so that no
// reading of an id can ever become "every process" or "ourselves". False too
// when the system refuses.
bool signal_group(std::int32_t pgid, int sig);

// The same steps with the signalling done by `signal` (pgid, signal number),
// which is called once per group with SIGTERM, then once per group with
// SIGKILL.
using GroupSignal = std::function<void(std::int32_t pgid, int sig)>;
void kill_pids_on_ports(const std::vector<std::uint16_t>& ports, const GroupSignal& signal);

// The process group of `pid` as `ps -o pgid= -p <pid>` reports it.
std::optional<std::int32_t> pgid_for(std::uint32_t pid);

// "[1, 2, 3]", as the log lines write lists of numbers.
template <class T>
std::string bracketed_list(const std::vector<T>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(values[i]);
  }
  return out + "]";
}

// Output readers, exposed for their edge cases.
std::vector<std::uint32_t> parse_lsof_pids(std::string_view output);
std::optional<std::int32_t> parse_pgid(std::string_view output);

}  // namespace common::previews::kill
