// Starting a child: where its standard streams go, the environment it gets,
// the program a name stands for, and spawn() itself. The Command that says
// all this is in process/command.hpp, the header to include.
//
// Every child gets its own session (so its own process group, whose id is its
// pid): a kill reaches everything it started, and an interactive shell cannot
// take the terminal. The child starts with the default disposition for
// SIGPIPE and the other common signals and an empty signal mask. Every
// descriptor other than its three standard streams is closed in the child.
// Standard input defaults to /dev/null, standard output and standard error to
// pipes.
//
// Every child ends with the program: spawn() puts it in the process registry
// (process/registry.hpp) until its exit is collected, and the exit clean-up
// ends the group of whatever is still there. A process that leaves the group
// on purpose (setsid) is out of reach. `ends_with_program(false)` leaves a
// child out of both (the URL opener: the browser it starts is the user's).
#pragma once

#include "process/child.hpp"
#include "support/result.hpp"

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace common::process {

class Command;

// An environment: variable name to value, compared by exact name.
using EnvMap = std::map<std::string, std::string>;

// The program's own environment as a map.
EnvMap current_env();

// Where a standard stream of the child goes.
enum class Stdio { Null, Inherit, Pipe };

// The executable a program name stands for: a name holding "/" is taken as
// it is; any other name is looked up in the absolute entries of the PATH of
// `env` (the program's own environment when null). Empty and relative
// entries are skipped, so nothing is ever run from the working directory by
// accident. Fails with "{name}: program not found on PATH".
Result<std::filesystem::path> find_program(std::string_view name, const EnvMap* env = nullptr);

// Starts the command. Fails with "{program}: program not found on PATH", or
// "cannot run {program}: {system error}" (bad working directory, no
// permission, ...), or "cannot run {program}: the program is exiting" once
// the exit clean-up has closed the process registry.
Result<Child> spawn(const Command& cmd);

}  // namespace common::process
