/*
 * Helpers for tests that touch the host. A call that may hang is either watched on a worker thread
 * or run in a forked copy with address-space and alarm limits. Temporary directories, environment
 * variables and the working directory are changed for one scope and put back by destructors, and
 * small writers and readers prepare files and fake shell scripts. Process checks read /proc:
 * process_alive parses the state letter, process_exists only tests for the directory, and
 * process_runs adds the first command-line word, which end_left_behind checks only after pinning
 * the process with a pidfd. Most waiting helpers poll through the header's eventually;
 * wait_for_pid_file has its own 10 ms loop.
 */
#include "testing/fixtures.hpp"

#include "runtime/runtime.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <memory>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace korvane_testing {

namespace fs = std::filesystem;

bool finishes_within(const std::function<void()>& fn, std::chrono::milliseconds limit,
                     const std::function<void()>& release) {
  // The worker and the caller share this flag; the worker's lambda holds its own copies of fn and
  // the pointer.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread worker([fn, done] {
    fn();
    done->store(true);
  });
  // eventually gives its last answer, so in_time records only whether fn finished within limit;
  // the result is decided here, before any release.
  const bool in_time = eventually([&] { return done->load(); }, limit);
  // Past the limit the thread cannot simply be abandoned, so release is called every 20 ms until
  // fn returns; only then can join below finish.
  while (!done->load()) {
    if (release) release();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  worker.join();
  return in_time;
}

void release_fifo(const fs::path& path) {
  // With O_NONBLOCK, a write-only open of a FIFO that has no reader fails at once instead of
  // blocking, so this never waits.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  // The open alone wakes a reader blocked opening the FIFO; closing at once leaves no writer, so
  // that reader's read returns end of data.
  if (fd >= 0) ::close(fd);
}

ForkedRun run_forked(const std::function<std::string()>& call, std::chrono::seconds limit, std::size_t memory) {
  int fds[2];
  // O_CLOEXEC keeps the pipe from leaking into any program the call might exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {false, "pipe: " + std::string(std::strerror(errno))};
  std::size_t mapped = 0;
  {
    // The first field of /proc/self/statm is the total mapped size in pages. For example, 25000
    // pages at 4096 bytes give 102400000 bytes, and with the default 512 MiB the child's cap is
    // 639270912.
    std::ifstream statm("/proc/self/statm");
    statm >> mapped;
    mapped *= static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return {false, "fork: " + std::string(std::strerror(errno))};
  }
  if (pid == 0) {
    ::close(fds[0]);
    // When statm could not be read, mapped stays 0 and the child runs without a memory cap; the
    // alarm set next still applies, and its SIGALRM ends the child unless the call handles it.
    if (mapped > 0) {
      struct rlimit cap {};
      // Under RLIMIT_AS, a mapping past the cap fails, so a failed allocation in the call surfaces
      // as an exception and is reported as "threw: …".
      cap.rlim_cur = cap.rlim_max = mapped + memory;
      ::setrlimit(RLIMIT_AS, &cap);
    }
    ::alarm(static_cast<unsigned>(limit.count()));
    std::string out;
    try {
      out = call();
    } catch (const std::exception& e) {
      out = std::string("threw: ") + e.what();
    } catch (...) {
      out = "threw";
    }
    // An empty answer is sent as one line feed, so the parent can tell a pass from a child that
    // died before writing anything. A call that itself returns "\n" also reads as passed.
    if (out.empty()) out = "\n";  // one line feed: passed
    std::size_t done = 0;
    // Loops over partial writes, because the answer may be larger than the pipe buffer and the
    // parent is draining it meanwhile. The child then ends with _exit, so no destructors or exit
    // handlers of the copied process run.
    while (done < out.size()) {
      const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent closed its own write end just above; otherwise end of data would never come,
  // because that copy would hold the pipe open.
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  // Retries only when interrupted, and always reaps the child so it is not left as a zombie.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // SIGALRM is the child's own time limit from alarm; any other signal, such as SIGSEGV, is
  // reported by number and name.
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    return {false, sig == SIGALRM ? "did not return within " + std::to_string(limit.count()) + " s"
                                  : "ended by signal " + std::to_string(sig) + " (" + strsignal(sig) + ")"};
  }
  if (out == "\n") return {true, {}};
  // The child exited normally without writing, for example because its write failed.
  if (out.empty()) return {false, "ended without an answer"};
  return {false, out};
}

TempDir::TempDir(std::string_view prefix) {
  // mkdtemp replaces the trailing six X's in place, so the string's own buffer must be writable.
  // For example, "…/korvane-test-XXXXXX" becomes "…/korvane-test-" followed by six random
  // characters.
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  path_ = fs::path(tmpl);
}

TempDir::~TempDir() {
  // Every step uses error codes, so the destructor never throws and leftovers are simply kept.
  std::error_code ec;
  // Make read-only folders removable first.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Each directory is set to 0700 before the iterator increments into it, so an unreadable
    // folder can still be entered and emptied. Symlinks are skipped, so chmod never follows one to
    // a target outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // old_ stays empty when the variable was unset, which makes the destructor unset it again.
  if (const char* old = std::getenv(name_.c_str())) old_ = std::string(old);
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// old_ is read before changing directory; fs::current_path(dir) throws when dir is missing, and
// then no destructor runs.
ScopedCwd::ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }

ScopedCwd::~ScopedCwd() {
  std::error_code ec;
  // If the earlier directory has gone, the working directory stays where it is, without an error.
  fs::current_path(old_, ec);
}

std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // An unreadable dir ends the loop at once and gives an empty list; an error later keeps the
  // names read so far.
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  // Sorted, so results do not depend on the filesystem's directory order.
  std::sort(out.begin(), out.end());
  return out;
}

void write_file(const fs::path& path, std::string_view contents, unsigned mode) {
  // create_directories throws when it cannot create a parent.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  {
    // The inner scope closes the file before chmod, and chmod sets the exact mode whatever the
    // umask was at creation.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  }
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  // Reads the whole file as bytes, including any NUL bytes.
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> sorted_lines(const fs::path& path) {
  std::istringstream text(read_file(path));
  std::vector<std::string> lines;
  // getline drops each '\n' and keeps a last line that has none; a '\r' stays part of its line.
  for (std::string line; std::getline(text, line);) lines.push_back(std::move(line));
  std::sort(lines.begin(), lines.end());
  return lines;
}

fs::path write_script(const fs::path& dir, const std::string& name, std::string_view body) {
  fs::path p = dir / name;
  // Appends a line feed when the body lacks one; an empty body gives "#!/bin/sh\n\n".
  write_file(p, "#!/bin/sh\n" + std::string(body) + (body.empty() || body.back() != '\n' ? "\n" : ""), 0755);
  return p;
}

bool process_alive(int pid) {
  // The stat line reads "pid (comm) state …", and comm may itself contain ')' or spaces, so the
  // state letter is found two places after the last ')'.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  char state = line[close + 2];
  // 'Z' is a zombie and 'X' a dead process; every other state counts as alive.
  return state != 'Z' && state != 'X';
}

bool process_exists(int pid) {
  std::error_code ec;
  // The /proc entry lasts until the process is reaped, so zombies count; ids of 0 and below are
  // rejected before touching /proc.
  return pid > 0 && fs::exists("/proc/" + std::to_string(pid), ec);
}

bool process_runs(int pid, const fs::path& program) {
  // Ids below 2 exclude init and the 0 or -1 that read_pid gives for no id.
  if (pid < 2 || !process_alive(pid)) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string first;
  // cmdline holds the arguments separated by NUL bytes; the first is argv[0], compared exactly
  // with program as written.
  std::getline(in, first, '\0');
  return first == program.string();
}

void end_left_behind(int pid, const fs::path& program) {
  if (pid < 2) return;
  // The descriptor holds on to the process it was opened for: checked
  // through /proc afterwards, a process that ended meanwhile (its id then
  // another's) is either the one checked or one the signal no longer reaches.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // If the process is already gone, or pidfd_open is unavailable, nothing is sent.
  if (pidfd < 0) return;
  // Signalling through the pidfd reaches only the process opened above, even if its id has since
  // been given to another.
  if (process_runs(pid, program)) ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  ::close(pidfd);
}

bool process_gone_within(int pid, std::chrono::milliseconds limit) {
  return pid >= 2 && eventually([pid] { return !process_alive(pid); }, limit);
}

bool wait_until_reaped(int pid, std::chrono::milliseconds limit) {
  return pid >= 2 && eventually([pid] { return !process_exists(pid); }, limit);
}

int read_pid(const fs::path& file) {
  std::ifstream in(file);
  // pid stays -1 when the file cannot be opened; text that is not a number makes the stream store
  // 0. Both are below 1.
  int pid = -1;
  in >> pid;
  return pid;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  // When lstat fails, st stays zeroed and 0 is returned. The 07777 mask keeps the permission bits
  // plus setuid, setgid and sticky, and drops the file type.
  return st.st_mode & 07777;
}

common::process::EnvMap env_with_bin(const fs::path& bin) {
  // Only these two variables; bin comes first, so a fake tool there shadows the system's.
  return {{"PATH", bin.string() + ":/usr/bin:/bin"}, {"LC_ALL", "C"}};
}

int wait_for_pid_file(const std::filesystem::path& file, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::error_code ec;
    // On error, file_size returns (uintmax_t)-1, which is greater than 0, hence the separate check
    // of ec.
    if (std::filesystem::file_size(file, ec) > 0 && !ec) {
      const std::string text = read_file(file);
      // A number counts only once its line feed is there, so a half-written "12" is not taken for
      // "123\n"; stoi throws if the line is not a number.
      if (!text.empty() && text.back() == '\n') return std::stoi(text);
    }
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string first_stdout_line(common::process::Child& child, std::chrono::milliseconds limit) {
  using namespace common::process;
  std::string line;
  SharedDeadline deadline;
  deadline.set(std::chrono::steady_clock::now() + limit);
  // Called for each line read; after the first, later lines are ignored.
  auto first_line = [&](Stream, std::string_view l) {
    if (!line.empty()) return;
    line = l;
    // Moving the shared deadline to now ends read_lines at this line instead of waiting for the
    // pipe to close.
    deadline.set(std::chrono::steady_clock::now());
  };
  read_lines(child.take_stdout(), {}, first_line, deadline);
  return line;
}

bool wait_for_blocking_calls(std::chrono::milliseconds limit) {
  // Polls until the runtime reports no blocking call running.
  return eventually([] { return common::runtime::blocking_calls_running() == 0; }, limit);
}

}  // namespace korvane_testing
