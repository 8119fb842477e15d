#include "previews/kill.hpp"

#include "logging/logging.hpp"
#include "process/command.hpp"
#include "support/unicode.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <thread>

namespace common::previews::kill {

namespace {

constexpr std::string_view kLog = "common::previews::kill";

// The command's standard output, or nullopt when it could not be started.
std::optional<std::string> output_of(const std::string& program, const std::vector<std::string>& args) {
  process::Command cmd(program);
  // Run to its end during the exit clean-up itself, after the registry of
  // children has closed.
  cmd.args(args).stdin_to(process::Stdio::Null).ends_with_program(false);
  process::RunOptions options;
  options.time_limit = kCommandLimit;
  auto out = process::run(cmd, options);
  if (!out) return std::nullopt;
  return out->stdout_text;
}

template <class Int>
std::optional<Int> parse_int(std::string_view text, bool allow_minus) {
  if (!text.empty() && (text.front() == '+' || (allow_minus && text.front() == '-'))) {
    if (text.size() == 1 || text[1] == '+' || text[1] == '-') return std::nullopt;
  }
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  Int value{};
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::vector<std::uint32_t> parse_lsof_pids(std::string_view output) {
  std::string text = unicode::decode_lossy(output);
  std::vector<std::uint32_t> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    std::string_view line = std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (auto pid = parse_int<std::uint32_t>(unicode::trim(line), false)) out.push_back(*pid);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

std::optional<std::int32_t> parse_pgid(std::string_view output) {
  if (!unicode::is_valid_utf8(output)) return std::nullopt;
  return parse_int<std::int32_t>(unicode::trim(output), true);
}

std::optional<std::int32_t> pgid_for(std::uint32_t pid) {
  auto out = output_of("ps", {"-o", "pgid=", "-p", std::to_string(pid)});
  if (!out) return std::nullopt;
  return parse_pgid(*out);
}

bool signal_group(std::int32_t pgid, int sig) {
  // 0 would be our own group, 1 (as -1) every process we may signal; and our
  // own group is never a server's.
  if (pgid < 2 || pgid == static_cast<std::int32_t>(::getpgrp())) return false;
  return ::kill(-static_cast<pid_t>(pgid), sig) == 0;
}

void kill_pids_on_ports(const std::vector<std::uint16_t>& ports) {
  kill_pids_on_ports(ports, [](std::int32_t pgid, int sig) { (void)signal_group(pgid, sig); });
}

void kill_pids_on_ports(const std::vector<std::uint16_t>& ports, const GroupSignal& signal) {
  std::vector<std::uint32_t> pids;
  for (auto port : ports) {
    auto out = output_of("lsof", {"-nP", "-ti", "tcp:" + std::to_string(port), "-sTCP:LISTEN"});
    if (!out) continue;
    for (auto pid : parse_lsof_pids(*out)) pids.push_back(pid);
  }
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  if (pids.empty()) return;

  const std::int32_t own = static_cast<std::int32_t>(::getpgrp());
  std::vector<std::int32_t> groups;
  for (auto pid : pids) {
    auto pgid = pgid_for(pid);
    if (!pgid || *pgid <= 1 || *pgid == own) continue;
    if (std::find(groups.begin(), groups.end(), *pgid) == groups.end()) groups.push_back(*pgid);
  }
  if (groups.empty()) {
    logging::info(kLog, "[preview] kill: no process groups resolved for pids {}", bracketed_list(pids));
    return;
  }
  for (auto g : groups) {
    signal(g, SIGTERM);
    logging::info(kLog, "[preview] SIGTERM pgid={}", g);
  }
  std::this_thread::sleep_for(kTermGrace);
  for (auto g : groups) {
    signal(g, SIGKILL);
    logging::info(kLog, "[preview] SIGKILL pgid={}", g);
  }
}

}  // namespace common::previews::kill
