// How a child ended: its wait status, as waitpid reports it.
#pragma once

#include <optional>
#include <string>

namespace common::process {

// A wait status of an ended child.
struct ExitStatus {
  int raw = -1;  // as waitpid reports it; -1 when there is none

  bool success() const;
  std::optional<int> code() const;    // the exit code when it exited normally
  std::optional<int> signal() const;  // the signal that ended it
  // "exit status 3", "signal 9", "unknown status".
  std::string describe() const;
};

}  // namespace common::process
