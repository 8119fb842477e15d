/*
 * Reads a waitpid status through the wait macros; a negative raw (the default -1) gives neither a
 * code nor a signal, so success() is false and describe() says "unknown status".
 */
#include "process/exit_status.hpp"

#include <sys/wait.h>

namespace common::process {

bool ExitStatus::success() const { return raw >= 0 && WIFEXITED(raw) && WEXITSTATUS(raw) == 0; }

std::optional<int> ExitStatus::code() const {
  if (raw >= 0 && WIFEXITED(raw)) return WEXITSTATUS(raw);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (raw >= 0 && WIFSIGNALED(raw)) return WTERMSIG(raw);
  return std::nullopt;
}

std::string ExitStatus::describe() const {
  if (auto c = code()) return "exit status " + std::to_string(*c);
  if (auto s = signal()) return "signal " + std::to_string(*s);
  return "unknown status";
}

}  // namespace common::process
