/*
 * Runs one gtest test of this same binary again in a child and judges it from gtest's output. The
 * child runs either in new namespaces made by unshare, or under another uid and gid set by
 * setpriv, with an environment marker so the test can tell it is the rerun. rerun_in_namespaces
 * first probes unshare with the setup alone, then runs a shell that applies the setup, binds the
 * needed /tmp entries back, and runs the test. The remaining functions are setup helpers that run
 * mount and write to files directly, for use inside such a rerun.
 */
#include "testing/namespaces.hpp"

#include "process/command.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace korvane_testing {

namespace {

namespace fs = std::filesystem;
using namespace common::process;

// In the child, this variable holds the outer process's pid and mnt namespace links, which
// namespace_is_new compares with its own.
constexpr const char* kMarker = "KORVANE_TEST_OUTER_NS";
constexpr const char* kSecondUserMarker = "KORVANE_TEST_SECOND_USER";

std::string namespace_of(std::string_view kind) {
  std::error_code ec;
  // Reads the /proc/self/ns/<kind> link; the result is empty when it cannot be read.
  return fs::read_symlink(fs::path("/proc/self/ns") / fs::path(kind), ec).string();
}

// "pid:[4026531836] mnt:[4026531841]"
std::string namespaces_now() { return namespace_of("pid") + " " + namespace_of("mnt"); }

std::string quoted(const std::string& text) {
  std::string out = "'";
  // Each ' becomes '\'' inside single quotes, so a'b becomes 'a'\''b' for the shell.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The entry of /tmp ("/tmp/<name>") that holds `path`, if any.
std::optional<fs::path> tmp_entry_of(const fs::path& path) {
  const fs::path p = path.lexically_normal();
  auto part = p.begin();
  // Only an absolute path whose second part is "tmp" and which has a third part qualifies.
  // "/tmp/x/y" gives "/tmp/x"; "/tmp", "/tmp/" and "/var/tmp/x" give nothing, and "/tmp/a/../b"
  // normalises to "/tmp/b".
  if (p.empty() || *part != "/" || ++part == p.end() || *part != "tmp" || ++part == p.end() || part->empty()) {
    return std::nullopt;
  }
  return fs::path("/tmp") / *part;
}

// The entries of /tmp that the rerun needs from the machine's /tmp: where
// the test program and the working directory lie (as named and as they
// resolve).
std::vector<fs::path> tmp_entries_needed(const fs::path& self) {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  std::vector<fs::path> entries;
  // The paths are checked both as named and as resolved, so a symlink into or out of /tmp is
  // covered. A failed resolve yields an empty path, which counts for nothing, and duplicates are
  // dropped.
  for (const fs::path& p : {self, fs::weakly_canonical(self, ec), cwd, fs::weakly_canonical(cwd, ec)}) {
    const auto entry = tmp_entry_of(p);
    if (entry && std::find(entries.begin(), entries.end(), *entry) == entries.end()) entries.push_back(*entry);
  }
  return entries;
}

// Shell lines that bind `entries` back from the machine's /tmp (held open
// as descriptor 3 before the setup ran) when the setup has covered them,
// as with a fresh tmpfs on /tmp; entries still in sight are left alone.
std::string bind_back(const std::vector<fs::path>& entries) {
  const std::string held = "/tmp/.korvane-machine-tmp";
  std::string lines;
  for (const auto& entry : entries) {
    const std::string e = quoted(entry.string());
    // Dropping the leading "/tmp" keeps "/<name>", so "/tmp/build" is sought at
    // "/tmp/.korvane-machine-tmp/build".
    const std::string from = quoted(held + entry.string().substr(4));
    // For a missing entry: mount the held descriptor 3 (the machine's /tmp) at a temporary point,
    // create a placeholder of the same kind, bind the real entry over it, and remove the temporary
    // mount. Any failing step exits with 97, the same code as a failed setup.
    lines += "if [ ! -e " + e + " ]; then\n"
             "  mkdir " + held + " && mount --no-canonicalize --bind /proc/self/fd/3 " + held + " || exit 97\n"
             "  if [ -d " + from + " ]; then mkdir -p " + e + "; else : > " + e + "; fi\n"
             "  mount --rbind " + from + " " + e + " && umount " + held + " && rmdir " + held + " || exit 97\n"
             "fi\n";
  }
  return lines;
}

}  // namespace

bool in_rerun() { return std::getenv(kMarker) != nullptr; }

bool namespace_is_new(std::string_view kind) {
  const char* outer = std::getenv(kMarker);
  if (outer == nullptr) return false;
  std::string mine = namespace_of(kind);
  // The child's namespace is new when its own link text does not appear in the outer string; an
  // unreadable link, or no marker at all, gives false.
  return !mine.empty() && std::string_view(outer).find(mine) == std::string_view::npos;
}

std::optional<NamespaceRun> rerun_in_namespaces(const std::string& test, std::vector<std::string> flags,
                                                const std::string& setup) {
  // Without root, a user namespace mapping the caller to root is put first, so the other
  // namespaces can be created without privilege.
  if (::geteuid() != 0) flags.insert(flags.begin(), {"--user", "--map-root-user"});
  RunOptions limit;
  limit.time_limit = std::chrono::seconds(120);
  // A probe run of the setup alone: if unshare or the setup fails, nullopt is returned, so the
  // caller can skip rather than report a failure.
  auto probe = run(Command("unshare").args(flags).args({"/bin/sh", "-c", setup.empty() ? "true" : setup}), limit);
  if (!probe || probe->timed_out || !probe->status.success()) return std::nullopt;

  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  EnvMap env = current_env();
  // Records the outer pid and mnt namespaces for namespace_is_new in the child.
  env[kMarker] = namespaces_now();
  // The test program, and the tree around it, may lie below /tmp, which the
  // setup may cover: what the run needs is bound back from the machine's
  // /tmp, as the end-to-end harness does, and its temporary files go to the
  // /tmp it sees.
  const std::vector<fs::path> entries = tmp_entries_needed(self);
  // A TMPDIR below /tmp could be covered by the setup, so it is replaced with "/tmp"; a TMPDIR of
  // exactly "/tmp" gives no entry and is left as it is.
  if (auto tmpdir = env.find("TMPDIR"); tmpdir != env.end() && tmp_entry_of(tmpdir->second)) tmpdir->second = "/tmp";
  // A shell comes first, so that the test is not the namespace's first
  // process (which the kernel treats differently).
  std::string script;
  if (!setup.empty()) {
    // Descriptor 3 is opened on /tmp before the setup can cover it, so bind_back can reach the
    // machine's /tmp afterwards; it is closed before the test starts.
    script = entries.empty() ? setup + " || exit 97\n"
                             : "exec 3</tmp\n" + setup + " || exit 97\n" + bind_back(entries) + "exec 3<&-\n";
  }
  // With sh -c script sh self --gtest_filter=…, "sh" becomes $0, so "$@" runs the test binary with
  // only its filter. The shell waits and passes on the exit status.
  script += "\"$@\"\nexit $?";
  Command inner("unshare");
  inner.args(flags).args({"/bin/sh", "-c", script, "sh", self.string(), "--gtest_filter=" + test}).env(env);
  auto out = run(inner, limit);
  NamespaceRun result;
  // When the command could not run at all, a failed result carrying the error message is returned
  // rather than nullopt.
  if (!out) {
    result.output = out.error().message();
    return result;
  }
  result.output = out->stdout_text + out->stderr_text;
  // A pass needs a timely, successful exit and gtest's summary of exactly one passed test. A test
  // that skipped itself in the rerun, marked by "[  SKIPPED ]", does not count as passed.
  result.passed = !out->timed_out && out->status.success() &&
                  out->stdout_text.find("[  PASSED  ] 1 test.") != std::string::npos &&
                  out->stdout_text.find("[  SKIPPED ]") == std::string::npos;
  return result;
}

bool in_second_user_rerun() { return std::getenv(kSecondUserMarker) != nullptr; }

std::optional<NamespaceRun> rerun_as_second_user(const std::string& test,
                                                 const std::map<std::string, std::optional<std::string>>& env,
                                                 unsigned user) {
  // Changing uid and gid with setpriv needs root, so any other caller gets nullopt.
  if (::geteuid() != 0) return std::nullopt;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  EnvMap child_env = current_env();
  child_env[kSecondUserMarker] = "1";
  child_env["TMPDIR"] = "/tmp";
  // Applied last, so the caller's entries can override the marker and TMPDIR; a nullopt value
  // removes the variable.
  for (const auto& [name, value] : env) {
    if (value) {
      child_env[name] = *value;
    } else {
      child_env.erase(name);
    }
  }
  const std::string id = std::to_string(user);
  Command cmd("setpriv");
  // Real and effective uid and gid are both set to user, supplementary groups are cleared, and the
  // child starts in "/".
  cmd.args({"--reuid=" + id, "--regid=" + id, "--clear-groups", "--", self.string(), "--gtest_filter=" + test})
      .env(child_env)
      .current_dir("/");
  RunOptions limit;
  limit.time_limit = std::chrono::seconds(120);
  auto out = run(cmd, limit);
  // Unlike rerun_in_namespaces, a command that could not run gives nullopt here.
  if (!out) return std::nullopt;
  NamespaceRun result;
  result.output = out->stdout_text + out->stderr_text;
  result.passed = !out->timed_out && out->status.success() &&
                  out->stdout_text.find("[  PASSED  ] 1 test.") != std::string::npos &&
                  out->stdout_text.find("[  SKIPPED ]") == std::string::npos;
  return result;
}

bool add_private_group_user(const std::string& folder, const std::string& extra_passwd,
                            const std::string& extra_group) {
  const std::string id = std::to_string(kPrivateGroupUser);
  const std::string name = kPrivateGroupUserName;
  std::error_code ec;
  fs::create_directories(folder, ec);
  // The new user's group has the same number as the user and no listed members; extra_passwd and
  // extra_group are appended as given after these lines.
  for (const auto& [file, added] :
       {std::pair{std::string("passwd"), name + ":x:" + id + ":" + id + "::/nonexistent:/bin/sh\n" + extra_passwd},
        std::pair{std::string("group"), name + ":x:" + id + ":\n" + extra_group}}) {
    const fs::path copy = fs::path(folder) / file;
    const fs::path machine = fs::path("/etc") / file;
    // /etc/passwd or /etc/group is copied into folder and then extended there.
    fs::copy_file(machine, copy, fs::copy_options::overwrite_existing, ec);
    if (ec) return false;
    {
      std::ofstream out(copy, std::ios::app);
      out << added;
      // The stream is checked after writing, so a failed append returns false before anything is
      // mounted.
      if (!out) return false;
    }
    ::chmod(copy.c_str(), 0644);
    // Bind-mounting the copy over the /etc file makes the added entries visible to lookups in this
    // mount namespace. If the group step fails, false is returned with passwd already covered.
    auto out = run(Command("mount").args({"--bind", copy.string(), machine.string()}));
    if (!out || !out->status.success()) return false;
  }
  return true;
}

bool mount_tmpfs(const std::string& dir, const std::string& size) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Errors from create_directories are ignored; if dir is missing, the mount fails and false is
  // returned. size is passed to mount as given, such as "1M".
  auto out = run(Command("mount").args({"-t", "tmpfs", "-o", "size=" + size, "none", dir}));
  return out && out->status.success();
}

bool remount_read_only(const std::string& dir) {
  // Changes the options of the filesystem already mounted at dir to read-only.
  auto out = run(Command("mount").args({"-o", "remount,ro", dir}));
  return out && out->status.success();
}

bool fill_up(const std::string& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const std::string zeros(1024, '\0');
  int err = 0;
  // Writes 1 KiB of zeros at a time until a write fails for a reason other than EINTR; partial
  // writes simply continue.
  while (err == 0) {
    const ssize_t n = ::write(fd, zeros.data(), zeros.size());
    if (n < 0 && errno != EINTR) err = errno;
  }
  ::close(fd);
  // True only when the disk or tmpfs ran out of space; any other error, such as EIO, gives false.
  return err == ENOSPC;
}

}  // namespace korvane_testing
