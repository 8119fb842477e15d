// A machine of fake tools for the whole-machine scans: HOME is `home`, PATH
// is `bin` before the system's folders, and the login shell (SHELL, a script
// in `bin`) puts `home`/.local/bin before the system's folders, where a test
// writes its agents' tools. The package managers' fake scripts in `bin` are
// the test's own.
#pragma once

#include "testing/fixtures.hpp"

#include <filesystem>

namespace korvane_testing {

struct LoginMachine {
  LoginMachine(const std::filesystem::path& bin, const std::filesystem::path& home)
      : home_env{"HOME", home.native()},
        path_env{"PATH", bin.native() + ":/usr/bin:/bin"},
        shell_env{"SHELL", (bin / "fakeshell").native()} {
    write_script(bin, "fakeshell",
                 "PATH='" + (home / ".local/bin").native() + ":/usr/bin:/bin'\nexport PATH\n"
                 "exec /bin/sh -c \"$2\"\n");
  }

  ScopedEnv home_env, path_env, shell_env;
};

}  // namespace korvane_testing
