#include "process/env.hpp"

#include "logging/logging.hpp"
#include "support/dotted_path.hpp"
#include "support/files.hpp"
#include "support/record.hpp"
#include "support/unicode.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <cstdint>
#include <mutex>
#include <system_error>

namespace common::process::env {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "common::process::env";
// nvm's default alias names one version: a few bytes.
constexpr std::size_t kNvmAliasLimit = 64 * 1024;

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto at = text.find(sep, start);
    out.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// An entry exists when following its links leads somewhere: a link to
// nothing counts as missing.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec));
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

std::string lossy(const fs::path& p) { return unicode::decode_lossy(p.native()); }

std::size_t path_entry_count(const EnvMap& env) {
  auto it = env.find("PATH");
  return it == env.end() ? 0 : split(it->second, ':').size();
}

}  // namespace

// ---------------------------------------------------------------- enriched

EnvMap parse_env_dump(std::string_view bytes) {
  std::string text = unicode::decode_lossy(bytes);
  EnvMap out;
  for (const auto& piece : split(text, '\0')) {
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    if (eq == std::string::npos) continue;
    std::string name = piece.substr(0, eq);
    if (name == "_" || name == "PWD" || name == "SHLVL" || name == "OLDPWD" || name == "ZSH_EVAL_CONTEXT") continue;
    out.insert_or_assign(std::move(name), piece.substr(eq + 1));
  }
  return out;
}

bool probe_accepted(const EnvMap& probe) { return probe.count("PATH") != 0 && probe.size() > 5; }

std::string repaired_path(const EnvMap& own, const EnrichOptions& options) {
  std::vector<std::string> entries;
  std::string original;
  if (auto it = own.find("PATH"); it != own.end()) {
    original = it->second;
    entries = split(original, ':');
  }
  for (const auto& dir : options.extra_path_dirs) {
    bool listed = false;
    for (const auto& e : entries) listed = listed || e == dir.native();
    if (!listed && is_dir(dir)) entries.push_back(dir.native());
  }
  if (options.home) {
    fs::path nvm = fs::path(*options.home) / ".nvm";
    files::FileRead alias_file = files::read_file(nvm / "alias" / "default", kNvmAliasLimit);
    if (alias_file.refused()) logging::warn(kLog, "[env] nvm's default alias is not usable: {}", alias_file.reason);
    if (alias_file.ok()) {
      std::string alias(unicode::trim(alias_file.bytes));
      std::error_code ec;
      fs::directory_iterator it(nvm / "versions" / "node", ec);
      for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = lossy(it->path().filename());
        if (name.find(alias) == std::string::npos) continue;
        fs::path bin = it->path() / "bin";
        if (!is_dir(bin)) continue;
        std::string text = lossy(bin);
        if (original.find(text) == std::string::npos) entries.insert(entries.begin(), text);
      }
    }
  }
  return join(entries, ":");
}

EnrichOptions default_enrich_options() {
  EnrichOptions o;
  if (const char* shell = std::getenv("SHELL")) o.shells.emplace_back(shell);
  o.shells.emplace_back("/bin/zsh");
  o.shells.emplace_back("/bin/bash");
  // HOME alone, no fallback; an empty or relative one names no home.
  if (auto home = config::home_variable("HOME")) o.home = home->string();
  return o;
}

EnvMap compute_enriched_env(const EnvMap& own, const EnrichOptions& options) {
  EnvMap env = own;
  bool accepted = false;
  for (const auto& shell : options.shells) {
    if (!entry_exists(shell)) continue;
    Command probe(shell);
    probe.args({"-ilc", "env -0"}).stdin_to(Stdio::Null).stderr_to(Stdio::Null);
    RunOptions run_options;
    run_options.time_limit = options.probe_limit;
    run_options.on_timeout = StopAction::Kill;
    run_options.drain_after_exit = std::chrono::milliseconds(500);
    auto out = run(probe, run_options);
    if (!out) {
      logging::info(kLog, "[env] failed to probe {}: {}", shell, out.error().message());
      continue;
    }
    if (out->timed_out) {
      logging::info(kLog, "[env] shell {} did not answer within {} ms", shell, options.probe_limit.count());
      continue;
    }
    if (!out->status.success()) {
      logging::info(kLog, "[env] shell {} exited with non-zero status", shell);
      continue;
    }
    EnvMap probed = parse_env_dump(out->stdout_text);
    if (!probe_accepted(probed)) continue;
    logging::info(kLog, "[env] probed {} vars from {}", probed.size(), shell);
    for (auto& [k, v] : probed) env.insert_or_assign(k, std::move(v));
    accepted = true;
    break;
  }
  if (!accepted) set_path_value(env, repaired_path(own, options));
  logging::info(kLog, "[env] enriched environment ({} vars, PATH has {} entries)", env.size(),
                path_entry_count(env));
  return env;
}

namespace {

// The enriched environment and the ones a reset replaced (kept, since
// callers hold references to them).
struct EnrichedCache {
  std::mutex mutex;
  std::unique_ptr<const EnvMap> env;
  std::vector<std::unique_ptr<const EnvMap>> replaced;
  std::uint64_t resets = 0;  // a value computed across a reset is not stored
};

EnrichedCache& enriched_cache() {
  static EnrichedCache cache;
  return cache;
}

}  // namespace

const EnvMap& enriched_env() {
  // Computed with a blocking wait that needs no worker of the runtime, and
  // without the lock: the login shell and the files it reads may keep a
  // caller waiting up to the probe's limit, and a caller that finds the
  // value stored must never wait behind that. Callers that come before the
  // first value is stored each compute one; the first one stored stays.
  EnrichedCache& cache = enriched_cache();
  std::uint64_t resets = 0;
  {
    std::lock_guard lock(cache.mutex);
    if (cache.env) return *cache.env;
    resets = cache.resets;
  }
  auto computed = std::make_unique<const EnvMap>(compute_enriched_env(current_env(), default_enrich_options()));
  std::lock_guard lock(cache.mutex);
  if (cache.resets != resets) {
    // Reset while it was computed: this caller gets what it computed, the
    // next one computes afresh.
    cache.replaced.push_back(std::move(computed));
    return *cache.replaced.back();
  }
  if (!cache.env) cache.env = std::move(computed);
  return *cache.env;
}

void reset_enriched_env() {
  EnrichedCache& cache = enriched_cache();
  std::lock_guard lock(cache.mutex);
  ++cache.resets;
  if (cache.env) cache.replaced.push_back(std::move(cache.env));
}

// ---------------------------------------------------------------- child env

EnvMap child_env_for(EnvMap base, config::ToolchainMode mode, const fs::path& bin_dir) {
  if (mode != config::ToolchainMode::Managed) return base;
  if (!entry_exists(bin_dir)) return base;
  std::string path;
  if (auto it = base.find("PATH"); it != base.end()) path = it->second;
  std::vector<std::string> entries;
  for (auto& e : split(path, ':')) {
    if (!unicode::is_blank(e)) entries.push_back(std::move(e));
  }
  std::string dir = lossy(bin_dir);
  bool present = false;
  for (const auto& e : entries) present = present || e == dir;
  if (!present) entries.insert(entries.begin(), dir);
  set_path_value(base, join(entries, ":"));
  return base;
}

EnvMap child_env() {
  EnvMap base = enriched_env();
  auto cfg = config::ensure_loaded();
  return child_env_for(std::move(base), cfg->toolchain_mode, managed_npm_bin_dir());
}

Command command(std::string program) {
  Command cmd(std::move(program));
  cmd.env(child_env());
  return cmd;
}

void set_path_value(EnvMap& env, std::string value) { env.insert_or_assign("PATH", std::move(value)); }

// ---------------------------------------------------------------- registry

std::string npm_registry_url(std::string_view chosen) {
  for (const char* name : {"STARTKIT_NPM_REGISTRY", "KORVANE_NPM_REGISTRY"}) {
    if (const char* v = std::getenv(name)) {
      auto t = unicode::trim(v);
      if (!t.empty()) return std::string(t);
    }
  }
  if (auto t = unicode::trim(chosen); !t.empty()) return std::string(t);
  if (config::data_dir_trusted()) {
    files::FileRead settings = files::read_file(config::settings_path());
    if (settings.refused()) {
      logging::warn(kLog, "[env] settings.json is not usable ({}); using the default npm registry", settings.reason);
    }
    if (settings.ok()) {
      if (auto root = record::parse_json(settings.bytes)) {
        const record::Value* source = find_dotted(*root, "startkit.source");
        if (source != nullptr && source->kind == record::Value::Kind::String && source->text == "global") {
          return std::string(kPublicNpmRegistry);
        }
      }
    }
  }
  return std::string(kMirrorNpmRegistry);
}

std::vector<std::string> npm_registry_args(std::string_view chosen) { return {"--registry", npm_registry_url(chosen)}; }

fs::path acp_agents_dir() { return config::data_dir() / "plugins"; }
fs::path managed_npm_bin_dir() { return acp_agents_dir() / "node_modules" / ".bin"; }

// ---------------------------------------------------------------- PATH block

namespace {

// Whether bash would take `file` as there: anything but a missing entry (a
// link to nothing is missing) stops its search, even one it cannot read.
bool bash_finds(const fs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

fs::path shell_profile_in(const fs::path& home, std::string_view shell, Platform platform) {
  if (shell.find("zsh") != std::string_view::npos) return home / ".zshrc";
  if (shell.find("bash") == std::string_view::npos) return home / ".profile";
  for (const char* name : {".bash_profile", ".bash_login", ".profile"}) {
    if (bash_finds(home / name)) return home / name;
  }
  return home / (platform == Platform::Linux ? ".profile" : ".bash_profile");
}

Result<fs::path> shell_profile_path(Platform platform) {
  auto home = config::user_home();
  if (!home) return std::move(home).error().context("no home directory, so no shell profile that a login shell reads");
  const char* shell = std::getenv("SHELL");
  return shell_profile_in(*home, shell != nullptr ? shell : "", platform);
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

// The rest of `dir` below `home`, comparing component by component; nullopt
// when `dir` is not below it.
std::optional<fs::path> below(const fs::path& dir, const fs::path& home) {
  auto parts = [](const fs::path& p) {
    std::vector<fs::path> out;
    for (const auto& c : p) {
      if (c.empty() || c == ".") continue;
      out.push_back(c);
    }
    return out;
  };
  auto d = parts(dir);
  auto h = parts(home);
  if (h.size() > d.size()) return std::nullopt;
  for (std::size_t i = 0; i < h.size(); ++i) {
    if (d[i] != h[i]) return std::nullopt;
  }
  fs::path rest;
  for (std::size_t i = h.size(); i < d.size(); ++i) rest /= d[i];
  return rest;
}

}  // namespace

namespace {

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

// What is left in `fd` from the current offset on.
std::string read_rest(int fd) {
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The profile's text; empty when it cannot be read or is not one to use.
std::string read_profile(const fs::path& profile) {
  auto fd = open_profile(profile, O_RDONLY);
  if (!fd) return {};
  return read_rest(fd->get());
}

constexpr std::string_view kBlockComment = "# Korvane Startkit PATH";

// Where the next comment line of one of our blocks starts, from `from` on.
std::size_t next_block_comment(std::string_view text, std::size_t from) {
  for (std::size_t at = text.find(kBlockComment, from); at != std::string_view::npos;
       at = text.find(kBlockComment, at + 1)) {
    if (at == 0 || text[at - 1] == '\n') return at;
  }
  return std::string_view::npos;
}

bool has_esac_line(std::string_view text) {
  return text.find("\nesac\n") != std::string_view::npos || text.ends_with("\nesac");
}

// The text without what is left of blocks of ours that were cut short (a
// write that failed half-way under an earlier version): from such a block's
// comment line to the next one, or to the end, when no "esac" line closes
// it. Whole blocks stay.
std::string without_unfinished_blocks(std::string_view text) {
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
    const std::string_view block = text.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
    if (has_esac_line(block)) out.append(block);
    pos = next == std::string_view::npos ? text.size() : next;
  }
  return out;
}

// Whether the profile already puts the folder on PATH: a whole block of
// ours, or any other mention of it. A block of ours cut short does not.
bool profile_names(std::string_view text, std::string_view expression, std::string_view full) {
  const std::string kept = without_unfinished_blocks(text);
  return kept.find(expression) != std::string::npos || kept.find(full) != std::string::npos;
}

// What to append so that the profile ends with the whole `block`: when it
// ends with the beginning of this very block, cut short past its comment
// line, only the rest of it; otherwise the whole block.
std::string_view addition_for(std::string_view text, std::string_view block) {
  const std::size_t least = kBlockComment.size() + 2;  // the line feed before and after the comment
  for (std::size_t n = std::min(text.size(), block.size() - 1); n >= least; --n) {
    if (text.ends_with(block.substr(0, n))) return block.substr(n);
  }
  return block;
}

}  // namespace

Result<void> ensure_user_path_dir(const fs::path& dir, Platform platform) {
  // A relative folder would be made below our working directory and mean
  // another one in every shell that reads the block.
  if (!dir.is_absolute()) return Error("not an absolute path: " + logging::quoted(dir.string()));
  // Without a home there is no profile to write: the fallback in /tmp is
  // read by no login shell, so nothing is made and the step fails.
  KORVANE_TRY(fs::path profile, shell_profile_path(platform));
  const fs::path home = profile.parent_path();
  if (!entry_exists(dir)) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Error(ec.message());
  }
  std::string full = lossy(dir);
  std::string expression;
  if (auto rest = below(dir, home)) {
    expression = rest->empty() ? "$HOME" : "$HOME/" + escape_double_quoted_shell_path(lossy(*rest));
  } else {
    expression = escape_double_quoted_shell_path(full);
  }
  // Read first, so that a profile we may not write but that names the
  // folder already is fine as it is.
  if (profile_names(read_profile(profile), expression, full)) return ok();

  std::error_code ec;
  fs::path parent = profile.parent_path();
  if (!parent.empty()) fs::create_directories(parent, ec);
  if (ec) return Error(ec.message()).context("creating shell profile dir " + logging::quoted(parent.string()));
  const std::string where = logging::quoted(profile.string());
  struct stat before_open {};
  const bool creating = ::stat(profile.c_str(), &before_open) != 0 && errno == ENOENT;
  // Appended in place: a profile that is a link stays one, and the file
  // keeps its owner and mode.
  auto fd = open_profile(profile, O_RDWR | O_APPEND | O_CREAT);
  if (!fd) return std::move(fd).error().context("opening shell profile " + where);

  // Decided again on the file as it is now, through the descriptor written.
  const std::string text = read_rest(fd->get());
  if (profile_names(text, expression, full)) return ok();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Error(files::error_text(errno)).context("updating shell profile " + where);
  const off_t length = st.st_size;

  const std::string block = path_block(expression);
  int err = files::write_all(fd->get(), addition_for(text, block));
  // Space a file system hands out only when the data reaches the disk may
  // still be missing: the block counts once it is there.
  if (err == 0 && ::fsync(fd->get()) != 0) err = errno;
  if (err == 0) return ok();

  // Put the profile back as it was: a block cut short breaks every login
  // shell that reads it.
  Error error(files::error_text(err));
  if (::ftruncate(fd->get(), length) != 0) {
    error = Error(files::error_text(err) + "; the profile could not be put back to its earlier length: " +
                  files::error_text(errno));
  } else {
    ::fsync(fd->get());
    struct stat now {};
    // A profile this call made new goes again, when it is the file at that
    // name (not a link's target).
    if (creating && length == 0 && ::lstat(profile.c_str(), &now) == 0 && S_ISREG(now.st_mode) &&
        now.st_ino == st.st_ino && now.st_dev == st.st_dev) {
      ::unlink(profile.c_str());
    }
  }
  return std::move(error).context("updating shell profile " + where);
}

Result<fs::path> resolve_npm_bin_in_dir(const fs::path& dir, std::string_view name) {
  fs::path candidate = dir / "node_modules" / ".bin" / fs::path(name);
  std::error_code ec;
  if (!fs::exists(candidate, ec)) {
    return Error("npm binary '" + std::string(name) + "' not found at " + logging::quoted(candidate.string()) +
                 ". Run onboarding to install it.");
  }
  fs::path canonical = fs::canonical(candidate, ec);
  if (ec) return Error("cannot resolve symlink " + logging::quoted(candidate.string()) + ": " + ec.message());
  return canonical;
}

}  // namespace common::process::env
