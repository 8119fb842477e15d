#include "process/spawn.hpp"

#include "process/child_state.hpp"
#include "process/command.hpp"
#include "process/registry.hpp"
#include "support/files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" char** environ;

namespace common::process {

namespace fs = std::filesystem;

EnvMap current_env() {
  EnvMap env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.insert_or_assign(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

Result<fs::path> find_program(std::string_view name, const EnvMap* env) {
  if (name.empty()) return Error("empty program name");
  if (name.find('/') != std::string_view::npos) return fs::path(name);
  std::optional<std::string> path_value;
  if (env != nullptr) {
    if (auto it = env->find("PATH"); it != env->end()) path_value = it->second;
  } else if (const char* p = std::getenv("PATH")) {
    path_value = std::string(p);
  }
  if (path_value) {
    std::string_view rest(*path_value);
    while (true) {
      auto colon = rest.find(':');
      std::string_view entry = rest.substr(0, colon);
      if (!entry.empty() && entry.front() == '/') {
        fs::path candidate = fs::path(entry) / name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
          return candidate;
        }
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return Error(std::string(name) + ": program not found on PATH");
}

// ---------------------------------------------------------------- starting

namespace {

// RAII holders for the posix_spawn structures.
struct SpawnActions {
  posix_spawn_file_actions_t fa;
  SpawnActions() { posix_spawn_file_actions_init(&fa); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&fa); }
};
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

struct PipePair {
  UniqueFd read, write;
};

Result<PipePair> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error("creating a pipe: " + files::error_text(errno));
  return PipePair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace

// The child is started with posix_spawn rather than with the library's
// fork-based launcher: that launcher notifies the pool's I/O services of the
// fork inside the child, which takes their locks in a copy of a process whose
// other threads may hold them, and could hang the child before exec.
// posix_spawn runs no such code between fork and exec. The process handle,
// its exit check, waits and background reaping are the library's.
Result<Child> spawn(const Command& cmd) {
  const EnvMap* env = cmd.environment() ? &*cmd.environment() : nullptr;
  KORVANE_TRY(fs::path exe, find_program(cmd.program(), env));

  SpawnActions actions;
  SpawnAttr attr;
  PipePair in, out, err;
  auto* fa = &actions.fa;

  if (auto d = cmd.directory()) posix_spawn_file_actions_addchdir_np(fa, d->c_str());

  switch (cmd.stdin_mode()) {
    case Stdio::Null: posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0); break;
    case Stdio::Inherit: break;
    case Stdio::Pipe: {
      KORVANE_TRY(in, make_pipe());
      posix_spawn_file_actions_adddup2(fa, in.read.get(), 0);
      break;
    }
  }
  auto output = [&](Stdio mode, PipePair& pp, int target) -> Result<void> {
    switch (mode) {
      case Stdio::Null: posix_spawn_file_actions_addopen(fa, target, "/dev/null", O_WRONLY, 0); break;
      case Stdio::Inherit: break;
      case Stdio::Pipe: {
        KORVANE_TRY(pp, make_pipe());
        posix_spawn_file_actions_adddup2(fa, pp.write.get(), target);
        break;
      }
    }
    return ok();
  };
  KORVANE_TRY_VOID(output(cmd.stdout_mode(), out, 1));
  KORVANE_TRY_VOID(output(cmd.stderr_mode(), err, 2));
  posix_spawn_file_actions_addclosefrom_np(fa, 3);

  // Own session, empty signal mask, default dispositions (SIGPIPE above all:
  // an ignored SIGPIPE would be inherited across exec).
  sigset_t mask;
  sigemptyset(&mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2, SIGTTIN,
                  SIGTTOU, SIGTSTP, SIGXFSZ}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setsigmask(&attr.attr, &mask);
  posix_spawnattr_setsigdefault(&attr.attr, &defaults);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.program().c_str()));
  for (const auto& a : cmd.arguments()) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_strings;
  std::vector<char*> envp;
  char** envp_ptr = environ;
  if (env != nullptr) {
    env_strings.reserve(env->size());
    for (const auto& [k, v] : *env) env_strings.push_back(k + "=" + v);
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    envp_ptr = envp.data();
  }

  // Started and entered in the registry under one pass: the exit clean-up
  // either waits for this start and then finds the child, or comes first and
  // nothing starts.
  const auto registry = registry::ChildRegistry::global();
  auto pass = registry->admit_start();
  if (!pass) return Error("cannot run " + cmd.program() + ": the program is exiting");

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe.c_str(), fa, &attr.attr, argv.data(), envp_ptr);
  if (rc != 0) return Error("cannot run " + cmd.program() + ": " + files::error_text(rc));

  // The child's ends belong to the child only.
  in.read.reset();
  out.write.reset();
  err.write.reset();

  std::optional<Process> proc;
  try {
    proc.emplace(runtime::executor(), pid);
  } catch (const std::exception& e) {
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Error("cannot watch child process " + std::to_string(pid) + ": " + e.what());
  }
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  auto state = std::make_shared<Child::State>(pid, std::move(*proc), std::move(pidfd), cmd.ended_with_program(),
                                             cmd.stop_grace(), cmd.after_kill());
  state->in = std::move(in.write);
  state->out = std::move(out.read);
  state->err = std::move(err.read);
  Child child(std::move(state));
  if (cmd.ended_with_program()) registry->track(child, exe.filename().string(), registry::ProcessKind::Tool);
  return child;
}

}  // namespace common::process
