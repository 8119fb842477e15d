/*
 * Works out the environment that child processes get. The enriched environment comes from probing
 * login shells in turn for a full variable dump and laying that over the program's own; when no
 * shell answers acceptably, only PATH is repaired, from extra directories and nvm's default
 * version. It is computed without the lock and then cached, and a reset counter lets a value
 * computed across a reset be handed back but not stored. child_env adds the managed npm bin
 * directory in managed mode, and command() builds a Command with that environment; the rest picks
 * the npm registry and locates installed npm binaries.
 */
#include "process/env.hpp"

#include "logging/logging.hpp"
#include "support/dotted_path.hpp"
#include "support/files.hpp"
#include "support/record.hpp"
#include "support/unicode.hpp"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>

namespace common::process::env {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "common::process::env";
// nvm's default alias names one version: a few bytes.
constexpr std::size_t kNvmAliasLimit = 64 * 1024;

// Keeps empty pieces: "a::b" gives "a", "", "b", and an empty text gives one empty piece, so a
// trailing separator yields an empty last entry.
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
  // With the error code, a failed stat counts as missing instead of throwing.
  std::error_code ec;
  return fs::exists(fs::status(p, ec));
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Path bytes go through decode_lossy, so a name that is not valid text still yields a string.
std::string lossy(const fs::path& p) { return unicode::decode_lossy(p.native()); }

// Counts pieces the way split does, so an empty PATH counts as one entry; used only for the log
// line.
std::size_t path_entry_count(const EnvMap& env) {
  auto it = env.find("PATH");
  return it == env.end() ? 0 : split(it->second, ':').size();
}

}  // namespace

// ---------------------------------------------------------------- enriched

EnvMap parse_env_dump(std::string_view bytes) {
  // env -0 gives name=value pairs separated by NUL; a trailing NUL leaves an empty last piece,
  // which is skipped.
  std::string text = unicode::decode_lossy(bytes);
  EnvMap out;
  for (const auto& piece : split(text, '\0')) {
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    if (eq == std::string::npos) continue;
    std::string name = piece.substr(0, eq);
    // These are dropped so that the probing shell's own directory and nesting state do not
    // overwrite the program's values when the dump is merged.
    if (name == "_" || name == "PWD" || name == "SHLVL" || name == "OLDPWD" || name == "ZSH_EVAL_CONTEXT") continue;
    // A name repeated in the dump keeps its last value.
    out.insert_or_assign(std::move(name), piece.substr(eq + 1));
  }
  return out;
}

// Needs PATH and at least six variables: a dump of five variables that includes PATH is still
// rejected.
bool probe_accepted(const EnvMap& probe) { return probe.count("PATH") != 0 && probe.size() > 5; }

// Builds a PATH without any shell: the program's own entries, then each extra directory that
// exists and is not yet listed, with nvm's matching bin directories put in front.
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
    // Comparison is against the exact entry text, so "/opt/bin/" and "/opt/bin" count as
    // different.
    if (!listed && is_dir(dir)) entries.push_back(dir.native());
  }
  if (options.home) {
    fs::path nvm = fs::path(*options.home) / ".nvm";
    files::FileRead alias_file = files::read_file(nvm / "alias" / "default", kNvmAliasLimit);
    // A refused read is logged; only a read that is ok is used, and any other outcome skips nvm
    // quietly.
    if (alias_file.refused()) logging::warn(kLog, "[env] nvm's default alias is not usable: {}", alias_file.reason);
    if (alias_file.ok()) {
      std::string alias(unicode::trim(alias_file.bytes));
      std::error_code ec;
      fs::directory_iterator it(nvm / "versions" / "node", ec);
      for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = lossy(it->path().filename());
        // Matching is by substring: an alias "18" picks both "v18.1.0" and "v16.18.0".
        if (name.find(alias) == std::string::npos) continue;
        fs::path bin = it->path() / "bin";
        if (!is_dir(bin)) continue;
        std::string text = lossy(bin);
        // Skipped when its text occurs anywhere in the original PATH; each match is inserted at
        // the front, so later matches end up ahead of earlier ones.
        if (original.find(text) == std::string::npos) entries.insert(entries.begin(), text);
      }
    }
  }
  return join(entries, ":");
}

EnrichOptions default_enrich_options() {
  EnrichOptions o;
  // The user's $SHELL is probed before the fixed fallbacks.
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
    // Shells that do not exist are skipped without a probe.
    if (!entry_exists(shell)) continue;
    Command probe(shell);
    // -i and -l make an interactive login shell that reads its start-up files, and env -0 keeps
    // values that contain line feeds intact.
    probe.args({"-ilc", "env -0"}).stdin_to(Stdio::Null).stderr_to(Stdio::Null);
    RunOptions run_options;
    run_options.time_limit = options.probe_limit;
    run_options.on_timeout = StopAction::Kill;
    // After the shell exits, anything it left holding the pipe is read for at most half a second.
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
    // Probed values overwrite the program's own, and variables the probe lacks are kept.
    for (auto& [k, v] : probed) env.insert_or_assign(k, std::move(v));
    accepted = true;
    // The first shell whose dump is accepted wins; the others are not run.
    break;
  }
  // Only when every shell failed does PATH get repaired from the program's own PATH.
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
  // A function-local static is initialised once, even when several threads arrive together, and
  // lives until exit.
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
    // The count seen before computing tells afterwards whether a reset came in between.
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
  // Another caller may have stored its value first; that value stays and this one is dropped, so
  // every caller after the first store sees the same map.
  if (!cache.env) cache.env = std::move(computed);
  return *cache.env;
}

void reset_enriched_env() {
  EnrichedCache& cache = enriched_cache();
  std::lock_guard lock(cache.mutex);
  ++cache.resets;
  // The old map moves into replaced rather than being freed, so references handed out earlier stay
  // valid; the next call computes afresh.
  if (cache.env) cache.replaced.push_back(std::move(cache.env));
}

// ---------------------------------------------------------------- child env

EnvMap child_env_for(EnvMap base, config::ToolchainMode mode, const fs::path& bin_dir) {
  // Outside managed mode, or when the bin directory is absent, the base comes back unchanged and
  // its PATH is not normalised.
  if (mode != config::ToolchainMode::Managed) return base;
  if (!entry_exists(bin_dir)) return base;
  std::string path;
  if (auto it = base.find("PATH"); it != base.end()) path = it->second;
  std::vector<std::string> entries;
  for (auto& e : split(path, ':')) {
    // Blank entries are dropped: "/usr/bin::/bin" with bin dir "/d" becomes "/d:/usr/bin:/bin".
    if (!unicode::is_blank(e)) entries.push_back(std::move(e));
  }
  std::string dir = lossy(bin_dir);
  bool present = false;
  for (const auto& e : entries) present = present || e == dir;
  // Put first so that its tools win the PATH lookup, and added only once.
  if (!present) entries.insert(entries.begin(), dir);
  set_path_value(base, join(entries, ":"));
  return base;
}

EnvMap child_env() {
  // Copies the cached enriched environment, which the first call computes with a blocking shell
  // probe.
  EnvMap base = enriched_env();
  auto cfg = config::ensure_loaded();
  return child_env_for(std::move(base), cfg->toolchain_mode, managed_npm_bin_dir());
}

Command command(std::string program) {
  Command cmd(std::move(program));
  // An explicit environment is the child's whole environment, so nothing of the program's own
  // leaks in beyond what enriched_env holds.
  cmd.env(child_env());
  return cmd;
}

void set_path_value(EnvMap& env, std::string value) { env.insert_or_assign("PATH", std::move(value)); }

// ---------------------------------------------------------------- registry

std::string npm_registry_url(std::string_view chosen) {
  // The first variable set to a non-blank value wins, ahead of the caller's choice and the
  // settings.
  for (const char* name : {"STARTKIT_NPM_REGISTRY", "KORVANE_NPM_REGISTRY"}) {
    if (const char* v = std::getenv(name)) {
      auto t = unicode::trim(v);
      if (!t.empty()) return std::string(t);
    }
  }
  if (auto t = unicode::trim(chosen); !t.empty()) return std::string(t);
  // Settings are read only when the data directory is trusted; a refused or unparsable file falls
  // through to the mirror.
  if (config::data_dir_trusted()) {
    files::FileRead settings = files::read_file(config::settings_path());
    if (settings.refused()) {
      logging::warn(kLog, "[env] settings.json is not usable ({}); using the default npm registry", settings.reason);
    }
    if (settings.ok()) {
      if (auto root = record::parse_json(settings.bytes)) {
        const record::Value* source = find_dotted(*root, "startkit.source");
        // Only the exact string "global" selects the public registry; any other value, or another
        // kind, gives the mirror.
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

Result<fs::path> resolve_npm_bin_in_dir(const fs::path& dir, std::string_view name) {
  fs::path candidate = dir / "node_modules" / ".bin" / fs::path(name);
  std::error_code ec;
  // exists follows links, so a dangling link is reported as not found, and so is an error while
  // checking.
  if (!fs::exists(candidate, ec)) {
    return Error("npm binary '" + std::string(name) + "' not found at " + logging::quoted(candidate.string()) +
                 ". Run onboarding to install it.");
  }
  // The link is resolved to the real file, and failing that is an error with the system's message.
  fs::path canonical = fs::canonical(candidate, ec);
  if (ec) return Error("cannot resolve symlink " + logging::quoted(candidate.string()) + ": " + ec.message());
  return canonical;
}

}  // namespace common::process::env
