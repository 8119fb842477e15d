#include "process/shell_profile.hpp"

#include "config/config.hpp"
#include "logging/logging.hpp"
#include "process/command.hpp"
#include "process/env.hpp"
#include "support/files.hpp"
#include "support/unicode.hpp"
#include "support/user_dirs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <vector>

namespace common::process::env {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "common::process::env";

std::string lossy(const fs::path& p) { return unicode::decode_lossy(p.native()); }

// Whether bash would take `file` as there: anything but a missing entry (a
// link to nothing is missing) stops its search, even one it cannot read.
bool bash_finds(const fs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 || errno != ENOENT;
}

bool names_zsh(std::string_view shell) { return shell.find("zsh") != std::string_view::npos; }
bool names_bash(std::string_view shell) { return !names_zsh(shell) && shell.find("bash") != std::string_view::npos; }

}  // namespace

fs::path shell_profile_in(const fs::path& home, std::string_view shell, std::string_view zdotdir, Platform platform) {
  if (names_zsh(shell)) {
    // zsh reads .zshrc from ZDOTDIR when that is set, never from the home.
    const fs::path dot(zdotdir);
    return (dot.is_absolute() ? dot : home) / ".zshrc";
  }
  if (!names_bash(shell)) return home / ".profile";
  for (const char* name : {".bash_profile", ".bash_login", ".profile"}) {
    if (bash_finds(home / name)) return home / name;
  }
  return home / (platform == Platform::Linux ? ".profile" : ".bash_profile");
}

namespace {

std::string shell_variable() {
  const char* shell = std::getenv("SHELL");
  return shell != nullptr ? shell : "";
}

// ZDOTDIR as the login shell has it (a ~/.zshenv may set it), else as the
// program has it.
std::string zdotdir_of(const EnvMap& login_env) {
  if (auto it = login_env.find("ZDOTDIR"); it != login_env.end() && !it->second.empty()) return it->second;
  const char* own = std::getenv("ZDOTDIR");
  return own != nullptr ? own : "";
}

// zsh reads its .zshrc from ZDOTDIR: the block goes there only when it is an
// absolute folder of the user's own, or would be made in one (the nearest
// folder above it that exists is the user's own). Another user's folder, one
// that others may write to, or a relative value (a different folder in every
// directory zsh starts in) is refused. Links are followed: what they lead to
// is what gets checked.
Result<void> zdotdir_is_usable(const std::string& zdotdir) {
  fs::path dir(zdotdir);
  if (!dir.is_absolute()) {
    return Error("ZDOTDIR is not an absolute path: " + logging::quoted(zdotdir) +
                 ", so the .zshrc that zsh reads is not known");
  }
  dir = dir.lexically_normal();
  std::optional<std::string> why;
  fs::path folder = dir;
  while (true) {
    char resolved[PATH_MAX];
    if (::realpath(folder.c_str(), resolved) != nullptr) {
      folder = resolved;
      why = user_dirs::not_private_because(folder);
      break;
    }
    if (errno != ENOENT || !folder.has_relative_path()) {
      why = files::error_text(errno);
      break;
    }
    folder = folder.parent_path();
  }
  if (!why) return ok();
  const std::string at = folder != dir ? " (at " + logging::quoted(folder.string()) + ")" : "";
  return Error("ZDOTDIR " + logging::quoted(zdotdir) + " is not a folder of the user's own" + at + ": " + *why +
               ", so no .zshrc is written there");
}

}  // namespace

Result<fs::path> shell_profile_path(const EnvMap& login_env, Platform platform) {
  auto home = config::user_home();
  if (!home) return std::move(home).error().context("no home directory, so no shell profile that a login shell reads");
  const std::string shell = shell_variable();
  const std::string zdotdir = zdotdir_of(login_env);
  if (names_zsh(shell) && !zdotdir.empty()) KORVANE_TRY_VOID(zdotdir_is_usable(zdotdir));
  return shell_profile_in(*home, shell, zdotdir, platform);
}

std::string path_block(std::string_view expression) {
  std::string e(expression);
  return "\n# Korvane Startkit PATH\ncase \":$PATH:\" in\n  *:\"" + e + "\":*) ;;\n  *) export PATH=\"$PATH:" + e +
         "\" ;;\nesac\n";
}

std::string escape_double_quoted_shell_path(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"' || c == '`' || c == '$') {
      out.push_back('\\');
      out.push_back(c);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

namespace {

// ---------------------------------------------------------------- the file

// Opens the shell profile with `flags` (O_CREAT creates it 0666 less the
// umask). Only a regular file is taken, and only one owned by this user when
// it is to be written. A link is followed (dotfile managers link profiles),
// and the file it leads to must pass the same test. Never blocks on a FIFO
// planted there.
Result<UniqueFd> open_profile(const fs::path& profile, int flags) {
  const bool writing = (flags & O_ACCMODE) != O_RDONLY;
  UniqueFd fd(::open(profile.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666));
  if (!fd.valid()) return Error(files::error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error(files::error_text(errno));
  if (!S_ISREG(st.st_mode)) return Error("not a regular file");
  if (writing && st.st_uid != ::geteuid()) return Error("not a regular file of this user");
  return fd;
}

// The most a shell profile may hold. Start-up files are a few KiB; a larger
// file is not one to read into memory and edit, whatever stands at its name.
constexpr std::size_t kProfileLimit = std::size_t{4} << 20;

Error too_large(const fs::path& profile) {
  return Error("shell profile " + logging::quoted(profile.string()) + " holds more than " +
               std::to_string(kProfileLimit >> 20) + " MiB, more than a start-up file does, so it is left as it is");
}

// What is left in `fd` from the current offset on, or nullopt when that is
// more than kProfileLimit bytes (reading stops there). A read error ends the
// text where it came.
std::optional<std::string> read_rest(int fd) {
  std::string out;
  char buf[16384];
  while (true) {
    const std::size_t room = kProfileLimit + 1 - out.size();
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, room));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kProfileLimit) return std::nullopt;
  }
  return out;
}

// The profile's text; empty when it cannot be read or is not one to use,
// an error when it is too large to be one.
Result<std::string> read_profile(const fs::path& profile) {
  auto fd = open_profile(profile, O_RDONLY);
  if (!fd) return std::string();
  auto text = read_rest(fd->get());
  if (!text) return too_large(profile);
  return std::move(*text);
}

// Makes the file behind `fd` hold `to` where it held `from` (or some of the
// way from `from` to `to`): the bytes past their common beginning are
// written, the file cut to the length of `to`, and all of it flushed to the
// disk. 0, or the errno of the failure.
int rewrite(int fd, std::string_view from, std::string_view to) {
  const auto differ = std::mismatch(from.begin(), from.end(), to.begin(), to.end());
  const auto same = static_cast<std::size_t>(differ.first - from.begin());
  if (::lseek(fd, static_cast<off_t>(same), SEEK_SET) < 0) return errno;
  if (int err = files::write_all(fd, to.substr(same))) return err;
  // Space a file system hands out only when the data reaches the disk may
  // still be missing: the text counts once it is there.
  if (::ftruncate(fd, static_cast<off_t>(to.size())) != 0) return errno;
  if (::fsync(fd) != 0) return errno;
  return 0;
}

// ---------------------------------------------------------------- our blocks

bool is_any_of(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

constexpr std::string_view kBlockComment = "# Korvane Startkit PATH";
// A block of ours from its comment line up to the first mention of its folder.
constexpr std::string_view kBlockHead = "# Korvane Startkit PATH\ncase \":$PATH:\" in\n  *:\"";

// A block of ours as it stands in a profile: from its comment line on.
std::string block_body(std::string_view expression) { return path_block(expression).substr(1); }

// Where the next comment line of one of our blocks starts, from `from` on.
std::size_t next_block_comment(std::string_view text, std::size_t from) {
  for (std::size_t at = text.find(kBlockComment, from); at != std::string_view::npos;
       at = text.find(kBlockComment, at + 1)) {
    if (at == 0 || text[at - 1] == '\n') return at;
  }
  return std::string_view::npos;
}

// Whether a block of ours (`region`, from its comment line on) is whole: its
// own `case` is closed by an "esac" line before any other `case` begins. An
// "esac" further down that closes a `case` of the user's does not make a
// block cut short whole.
bool closes_own_case(std::string_view region) {
  std::size_t pos = region.find('\n');  // past the comment line
  bool own_case = false;
  while (pos != std::string_view::npos && pos < region.size()) {
    const std::size_t start = pos + 1;
    std::size_t end = region.find('\n', start);
    std::string_view line = region.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    pos = end;
    if (line == "esac") return own_case;
    while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
    if (line.starts_with("case") && (line.size() == 4 || is_blank(line[4]))) {
      if (own_case) return false;
      own_case = true;
    }
  }
  return false;
}

std::size_t common_length(std::string_view a, std::string_view b) {
  return static_cast<std::size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
}

// What is left of a block of ours that a write cut short: how many bytes at
// the start of `region` are the beginning of one, and the path expression
// they name, when they name one whole and it is one we could have written
// (an absolute path or one below $HOME, with no ":" that would split it).
struct Fragment {
  std::size_t length = 0;
  std::optional<std::string> expression;
};

// What is left of a block of ours ends with a line of ours, whole or cut
// short at its end: a line that only begins like one of ours and goes on
// otherwise is someone else's.
Fragment to_line_end(std::string_view region, Fragment fragment) {
  if (fragment.length >= region.size() || region[fragment.length] == '\n') return fragment;
  const std::size_t line_feed = region.substr(0, fragment.length).rfind('\n');
  fragment.length = line_feed == std::string_view::npos ? 0 : line_feed + 1;
  return fragment;
}

Fragment fragment_of(std::string_view region) {
  const std::size_t head = common_length(region, kBlockHead);
  if (head < kBlockHead.size()) return {head, std::nullopt};
  std::string expression;
  std::size_t at = head;
  while (at < region.size() && region[at] != '"') {
    if (region[at] == '\n') return {at, std::nullopt};
    if (region[at] == '\\') {
      if (at + 1 >= region.size() || region[at + 1] == '\n') return {at, std::nullopt};
      expression += region.substr(at, 2);
      at += 2;
      continue;
    }
    expression += region[at++];
  }
  if (at >= region.size()) return {region.size(), std::nullopt};
  const std::size_t length = common_length(region, block_body(expression));
  const bool ours = (expression == "$HOME" || expression.starts_with("$HOME/") || expression.starts_with("/")) &&
                    expression.find(':') == std::string::npos;
  if (!ours) return {length, std::nullopt};
  return {length, std::move(expression)};
}

// The text with every block of ours that an earlier write left unfinished
// (no "esac" line before the next block of ours, or the end) repaired,
// whatever folder it names: a block whose folder is there to read is
// completed, anything less is taken out. Only the bytes of the block are
// touched; what follows them (the user's own lines) stays. Whole blocks
// stay as they are.
std::string with_blocks_finished(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = next_block_comment(text, pos);
    if (at == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, at - pos));
    const std::size_t next = next_block_comment(text, at + 1);
    const std::size_t end = next == std::string_view::npos ? text.size() : next;
    const std::string_view region = text.substr(at, end - at);
    pos = end;
    if (closes_own_case(region)) {
      out.append(region);
      continue;
    }
    const Fragment fragment = to_line_end(region, fragment_of(region));
    if (fragment.length == 0) {
      out.append(region);  // a comment line of the user's that only begins like ours
    } else if (fragment.expression) {
      logging::info(kLog, "[env] completing a PATH block for {} that was cut short", *fragment.expression);
      out += block_body(*fragment.expression);
    } else {
      logging::info(kLog, "[env] taking out what is left of a PATH block that was cut short");
      // The blank line the block began with goes with it.
      if (out == "\n" || out.ends_with("\n\n")) out.pop_back();
    }
    if (fragment.length != 0) out.append(region.substr(fragment.length));
  }
  return out;
}

// ---------------------------------------------------------------- on PATH

// Whether `word` ends `text` as a word of its own.
bool ends_with_word(std::string_view text, std::string_view word) {
  return text.ends_with(word) &&
         (text.size() == word.size() || is_any_of(text[text.size() - word.size() - 1], " \t;&|(){}"));
}

// Whether a command begins at `at` in `line`: at the line's start, after a
// separator (";", "&&", "||", "|", a subshell's or group's opening, a case
// pattern's ")"), after a keyword after which a command comes, or after
// "export".
bool begins_command(std::string_view line, std::size_t at) {
  std::string_view before = line.substr(0, at);
  while (!before.empty() && is_blank(before.back())) before.remove_suffix(1);
  if (before.empty()) return true;
  if (is_any_of(before.back(), ";&|({)")) return true;
  if (before.size() == at) return false;  // a longer word that ends in the name
  for (std::string_view keyword : {"then", "do", "else"}) {
    if (ends_with_word(before, keyword)) return true;
  }
  if (ends_with_word(before, "export")) return begins_command(line, before.size() - 6);
  return false;
}

// Where the value of the shell word that begins at `at` ends: at unquoted
// blank space or a separator; for an array (`at` just past its "("), at
// the ")" that closes it.
std::size_t word_end(std::string_view line, std::size_t at, bool array) {
  char quote = 0;
  for (; at < line.size(); ++at) {
    const char c = line[at];
    if (quote != 0) {
      if (c == '\\' && quote == '"') {
        ++at;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '\\') {
      ++at;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (array ? c == ')' : is_any_of(c, " \t;&|)")) {
      break;
    }
  }
  return std::min(at, line.size());
}

// The values a line assigns to PATH as a command: `PATH=...`, `PATH+=...`
// (either after `export` too), and zsh's `path=(...)` and `path+=(...)`.
std::vector<std::string_view> path_values(std::string_view line) {
  std::vector<std::string_view> values;
  for (std::string_view name : {"PATH", "path"}) {
    const bool array = name == "path";
    for (std::size_t at = line.find(name); at != std::string_view::npos; at = line.find(name, at + 1)) {
      std::size_t value = at + name.size();
      if (line.substr(value).starts_with("+=")) {
        value += 2;
      } else if (line.substr(value).starts_with("=")) {
        value += 1;
      } else {
        continue;
      }
      if (array) {
        if (!line.substr(value).starts_with("(")) continue;
        ++value;
      }
      if (!begins_command(line, at)) continue;
      values.push_back(line.substr(value, word_end(line, value, array) - value));
    }
  }
  return values;
}

// Whether `value` (what a line assigns to PATH) holds `folder` as a whole
// entry: between separators of an entry, not as the beginning or end of a
// longer one.
bool names_whole_entry(std::string_view value, std::string_view folder) {
  if (folder.empty()) return false;
  for (std::size_t at = value.find(folder); at != std::string_view::npos; at = value.find(folder, at + 1)) {
    const bool starts = at == 0 || is_any_of(value[at - 1], " \t:\"'");
    std::size_t after = at + folder.size();
    if (after < value.size() && value[after] == '/') ++after;
    const bool ends = after == value.size() || is_any_of(value[after], " \t:\"'");
    if (starts && ends) return true;
  }
  return false;
}

// The part of a line before its comment: a "#" that begins a word.
std::string_view before_comment(std::string_view line) {
  for (std::size_t at = line.find('#'); at != std::string_view::npos; at = line.find('#', at + 1)) {
    if (at == 0 || line[at - 1] == ' ' || line[at - 1] == '\t') return line.substr(0, at);
  }
  return line;
}

// Whether a line of the profile that is not a comment assigns PATH a value
// that holds the folder (its path expression, or its full path) as a whole
// entry. Only the profile's own lines count: what the program's environment
// or an interactive shell has on PATH says nothing of what a login shell
// that reads this file gets.
bool profile_names(std::string_view text, std::string_view expression, std::string_view full) {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    for (std::string_view value : path_values(before_comment(text.substr(pos, end - pos)))) {
      if (names_whole_entry(value, expression) || names_whole_entry(value, full)) return true;
    }
    pos = end + 1;
  }
  return false;
}

// ---------------------------------------------------------------- checking

// The shells that read `profile` at login: zsh its .zshrc, bash its own
// files, and for .profile sh (and bash, when it is the user's shell).
std::vector<std::string> shells_reading(const fs::path& profile, std::string_view shell) {
  if (names_zsh(shell)) return {"zsh"};
  if (names_bash(shell)) {
    if (profile.filename() == ".profile") return {"sh", "bash"};
    return {"bash"};
  }
  return {"sh"};
}

// What a shell's syntax check (`<shell> -n <profile>`, which reads the file
// and runs nothing of it) makes of the profile: nullopt when it reads, the
// shell's complaint when it does not, "" when the check itself could not be
// made (no such shell, no answer in time).
std::optional<std::string> syntax_complaint(const std::string& shell, const fs::path& profile,
                                            const fs::path& home) {
  auto program = find_program(shell);
  if (!program) return "";
  EnvMap env{{"HOME", home.string()}};
  if (const char* path = std::getenv("PATH")) env.emplace("PATH", path);
  Command check(program->string());
  check.args({"-n", profile.string()}).env(std::move(env));
  RunOptions options;
  options.time_limit = kProfileCheckLimit;
  options.on_timeout = StopAction::Kill;
  auto out = run(check, options);
  if (!out) {
    logging::warn(kLog, "[env] could not check {} with {}: {}", logging::quoted(profile.string()), shell,
                  out.error().full());
    return "";
  }
  if (out->timed_out) {
    logging::warn(kLog, "[env] {} -n {} did not answer in time", shell, logging::quoted(profile.string()));
    return "";
  }
  if (out->status.success()) return std::nullopt;
  std::string complaint(unicode::trim(unicode::decode_lossy(out->stderr_text)));
  if (complaint.empty()) complaint = shell + " -n exited with " + out->status.describe();
  return complaint;
}

// Whether `shell` read the profile's former `text` (nothing of which is on
// the disk any more): its syntax check on a private copy. A check that
// could not be made counts as read, so that the edit it would excuse is put
// back rather than kept.
bool read_before(const std::string& shell, std::string_view text, const fs::path& home) {
  std::error_code ec;
  std::string name = (fs::temp_directory_path(ec) / "korvane-profile-XXXXXX").string();
  if (ec) return true;
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd.valid()) {
    logging::warn(kLog, "[env] no copy of the former profile to check: {}", files::error_text(errno));
    return true;
  }
  const int err = files::write_all(fd.get(), text);
  fd.reset();
  const auto complaint = err == 0 ? syntax_complaint(shell, name, home) : std::optional<std::string>("");
  ::unlink(name.c_str());
  return !complaint || complaint->empty();
}

// Whether the profile is still the file behind `fd` (`st`), holding `text`.
bool still_holds(const fs::path& profile, int fd, const struct stat& st, std::string_view text) {
  struct stat now {};
  if (::stat(profile.c_str(), &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev) return false;
  if (::lseek(fd, 0, SEEK_SET) != 0) return false;
  const std::optional<std::string> held = read_rest(fd);
  return held && *held == text;
}

// ---------------------------------------------------------------- writing

// Where the folder comes on PATH in the profile's words: below the home
// "$HOME/rest", else its full path; escaped for "...".
std::string expression_for(const fs::path& dir, const fs::path& home) {
  auto parts = [](const fs::path& p) {
    std::vector<fs::path> out;
    for (const auto& c : p) {
      if (c.empty() || c == ".") continue;
      out.push_back(c);
    }
    return out;
  };
  const auto d = parts(dir);
  const auto h = parts(home);
  const bool below = h.size() <= d.size() && std::equal(h.begin(), h.end(), d.begin());
  if (!below) return escape_double_quoted_shell_path(lossy(dir));
  fs::path rest;
  for (std::size_t i = h.size(); i < d.size(); ++i) rest /= d[i];
  return rest.empty() ? "$HOME" : "$HOME/" + escape_double_quoted_shell_path(lossy(rest));
}

// An entry exists when following its links leads somewhere: a link to
// nothing counts as missing.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec));
}

}  // namespace

Result<void> ensure_user_path_dir(const fs::path& dir, Platform platform) {
  return ensure_user_path_dir(dir, enriched_env(), platform);
}

Result<void> ensure_user_path_dir(const fs::path& dir, const EnvMap& login_env, Platform platform) {
  // A relative folder would be made below our working directory and mean
  // another one in every shell that reads the block.
  if (!dir.is_absolute()) return Error("not an absolute path: " + logging::quoted(dir.string()));
  const std::string full = lossy(dir);
  // PATH separates its entries with ":", so such a folder would come on it
  // as two, the second relative to whatever directory a shell is in.
  if (full.find(':') != std::string::npos) {
    return Error("cannot put " + logging::quoted(full) +
                 " on PATH: its path holds \":\", which splits it into two PATH entries");
  }
  // Without a home there is no profile to write: the fallback in /tmp is
  // read by no login shell, so nothing is made and the step fails.
  KORVANE_TRY(fs::path profile, shell_profile_path(login_env, platform));
  KORVANE_TRY(fs::path home, config::user_home());
  if (!entry_exists(dir)) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Error(ec.message());
  }
  const std::string expression = expression_for(dir, home);
  auto wanted = [&](std::string_view text) {
    std::string out = with_blocks_finished(text);
    if (!profile_names(out, expression, full)) out += path_block(expression);
    return out;
  };
  // Read first, so that a profile we may not write but that needs nothing
  // is fine as it is.
  {
    KORVANE_TRY(const std::string text, read_profile(profile));
    if (wanted(text) == text) return ok();
  }

  std::error_code ec;
  fs::path parent = profile.parent_path();
  if (!parent.empty()) fs::create_directories(parent, ec);
  if (ec) return Error(ec.message()).context("creating shell profile dir " + logging::quoted(parent.string()));
  const std::string where = logging::quoted(profile.string());
  struct stat before_open {};
  const bool creating = ::stat(profile.c_str(), &before_open) != 0 && errno == ENOENT;
  // Changed in place: a profile that is a link stays one, and the file
  // keeps its owner and mode.
  auto fd = open_profile(profile, O_RDWR | O_CREAT);
  if (!fd) return std::move(fd).error().context("opening shell profile " + where);

  // Decided again on the file as it is now, through the descriptor written.
  const std::optional<std::string> read = read_rest(fd->get());
  if (!read) return too_large(profile);
  const std::string& text = *read;
  const std::string changed = wanted(text);
  if (changed == text) return ok();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Error(files::error_text(errno)).context("updating shell profile " + where);

  // Puts the profile back as it was; the error says what went wrong.
  auto put_back = [&](Error error) -> Result<void> {
    if (int err = rewrite(fd->get(), changed, text)) {
      return Error(error.full() + "; the profile could not be put back as it was: " + files::error_text(err))
          .context("updating shell profile " + where);
    }
    struct stat now {};
    // A profile this call made new goes again, when it is the file at that
    // name (not a link's target).
    if (creating && text.empty() && ::lstat(profile.c_str(), &now) == 0 && S_ISREG(now.st_mode) &&
        now.st_ino == st.st_ino && now.st_dev == st.st_dev) {
      ::unlink(profile.c_str());
    }
    return std::move(error).context("updating shell profile " + where);
  };

  // A profile cut short breaks every login shell that reads it: put back.
  if (int err = rewrite(fd->get(), text, changed)) return put_back(Error(files::error_text(err)));

  // Every shell that read the profile before must read it still. The edited
  // profile is checked first; only a shell that does not read it is asked
  // about the text as it was. One that did not read that either fails on
  // something of the user's that the edit cannot mend: the block is whole,
  // and counts once that is mended.
  for (const std::string& reader : shells_reading(profile, shell_variable())) {
    const auto complaint = syntax_complaint(reader, profile, home);
    if (!complaint || complaint->empty()) continue;
    if (!text.empty() && !read_before(reader, text, home)) {
      logging::warn(kLog, "[env] {} does not read {}, as it did not before the PATH block was added: {}", reader,
                    where, *complaint);
      continue;
    }
    // Put back only what this step wrote: an edit of the user's that came
    // while the profile was checked stays.
    if (!still_holds(profile, fd->get(), st, changed)) {
      return Error(reader + " cannot read the profile with the PATH block added: " + *complaint +
                   "; the profile changed while it was checked, so it is left as it is")
          .context("updating shell profile " + where);
    }
    return put_back(
        Error(reader + " cannot read the profile with the PATH block added, so it is left as it was: " + *complaint));
  }
  return ok();
}

}  // namespace common::process::env
