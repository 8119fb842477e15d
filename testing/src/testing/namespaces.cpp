#include "testing/namespaces.hpp"

#include "process/command.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace korvane_testing {

namespace {

namespace fs = std::filesystem;
using namespace common::process;

constexpr const char* kMarker = "KORVANE_TEST_OUTER_NS";

std::string namespace_of(std::string_view kind) {
  std::error_code ec;
  return fs::read_symlink(fs::path("/proc/self/ns") / fs::path(kind), ec).string();
}

// "pid:[4026531836] mnt:[4026531841]"
std::string namespaces_now() { return namespace_of("pid") + " " + namespace_of("mnt"); }

}  // namespace

bool in_rerun() { return std::getenv(kMarker) != nullptr; }

bool namespace_is_new(std::string_view kind) {
  const char* outer = std::getenv(kMarker);
  if (outer == nullptr) return false;
  std::string mine = namespace_of(kind);
  return !mine.empty() && std::string_view(outer).find(mine) == std::string_view::npos;
}

std::optional<NamespaceRun> rerun_in_namespaces(const std::string& test, std::vector<std::string> flags,
                                                const std::string& setup) {
  if (::geteuid() != 0) flags.insert(flags.begin(), {"--user", "--map-root-user"});
  RunOptions limit;
  limit.time_limit = std::chrono::seconds(120);
  auto probe = run(Command("unshare").args(flags).args({"/bin/sh", "-c", setup.empty() ? "true" : setup}), limit);
  if (!probe || probe->timed_out || !probe->status.success()) return std::nullopt;

  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  EnvMap env = current_env();
  env[kMarker] = namespaces_now();
  // A shell comes first, so that the test is not the namespace's first
  // process (which the kernel treats differently).
  std::string script = (setup.empty() ? std::string() : setup + " || exit 97\n") + "\"$@\"\nexit $?";
  Command inner("unshare");
  inner.args(flags).args({"/bin/sh", "-c", script, "sh", self.string(), "--gtest_filter=" + test}).env(env);
  auto out = run(inner, limit);
  NamespaceRun result;
  if (!out) {
    result.output = out.error().message();
    return result;
  }
  result.output = out->stdout_text + out->stderr_text;
  result.passed = !out->timed_out && out->status.success() &&
                  out->stdout_text.find("[  PASSED  ] 1 test.") != std::string::npos &&
                  out->stdout_text.find("[  SKIPPED ]") == std::string::npos;
  return result;
}

}  // namespace korvane_testing
