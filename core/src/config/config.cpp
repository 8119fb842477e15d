/*
 * Finds the home directory from HOME or USERPROFILE, with a shared "/tmp" fallback, prepares the
 * data directory below it and turns settings.json into a Config. Parsing is lenient: each setting
 * is looked up by dotted path, often under a second, older name, and most values of the wrong type
 * fall back to their default rather than failing. In the /tmp fallback the data directory is read
 * only when it is private to this user. ensure_loaded ties these together: on its first call it
 * initialises the TLS library, creates the data directory and default files, then parses the
 * settings and keeps them in a process-wide cache behind a shared mutex.
 */
#include "config/config.hpp"

#include "logging/logging.hpp"
#include "resources/agents.hpp"
#include "support/dotted_path.hpp"
#include "support/files.hpp"
#include "support/record.hpp"
#include "support/unicode.hpp"
#include "support/user_dirs.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <system_error>

namespace common::tunnels {

TunnelProvider TunnelProvider::from_config(std::string_view text) {
  // Full Unicode lower-casing, unlike ToolchainMode's ASCII-only rule: " NGROK " gives Ngrok; an
  // empty or unknown text gives None.
  std::string v = unicode::to_lower(unicode::trim(text));
  if (v == "localtunnel") return Localtunnel;
  if (v == "ngrok") return Ngrok;
  if (v == "cloudflare") return Cloudflare;
  return None;
}

}  // namespace common::tunnels

namespace common::config {

namespace fs = std::filesystem;
using record::Value;

namespace {

constexpr std::string_view kLog = "common::config";
// Written as the content of a new settings.json; it holds only an empty workspace list, so every
// other key takes its default when parsed.
constexpr std::string_view kDefaultSettings = "{\n  \"workspaces\": []\n}";

std::optional<std::string> text_env(const char* name) {
  const char* v = std::getenv(name);
  // Unset and non-UTF-8 values both count as absent; an empty value comes back as an empty string.
  if (v == nullptr || !unicode::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// ---- reading values

// The member `key` of `v` when `v` is an object that has it.
const Value* child(const Value* v, std::string_view key) {
  if (v == nullptr || !v->is_object()) return nullptr;
  return v->find(key);
}

// A string, trimmed; empty counts as absent.
std::optional<std::string> trimmed_text(const Value* v) {
  if (v == nullptr || v->kind != Value::Kind::String) return std::nullopt;
  auto t = unicode::trim(v->text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// A string as written; empty counts as absent.
std::optional<std::string> raw_text(const Value* v) {
  // Unlike trimmed_text, surrounding spaces are kept and only an exactly empty string counts as
  // absent; used for the tokens.
  if (v == nullptr || v->kind != Value::Kind::String || v->text.empty()) return std::nullopt;
  return v->text;
}

bool flag(const Value* v, bool fallback) {
  if (v == nullptr || v->kind != Value::Kind::Boolean) return fallback;
  return v->boolean;
}

// The first name when present (whatever it holds), else the second.
const Value* first_present(const Value* first, const Value* second) { return first != nullptr ? first : second; }

std::optional<std::uint64_t> non_negative_integer(const Value* v) {
  if (v == nullptr || v->kind != Value::Kind::Integer) return std::nullopt;
  // Among negative integers only "-0" passes, as 0; any other negative value counts as absent.
  if (v->negative && v->magnitude != 0) return std::nullopt;
  return v->magnitude;
}

// Paths equal component by component ("a/./b" and "a/b/" equal "a/b").
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    // Iterating a std::filesystem::path yields an empty final element for a trailing separator, so
    // skipping empty elements makes "a/b/" match "a/b".
    if (c == "." || c.empty()) continue;
    out.push_back(c.string());
  }
  return out;
}

// Appends a trimmed, home-expanded path unless an equal one is already listed: with "~/p" listed,
// a default_workspace of "~/p/" adds nothing.
void add_workspace(std::vector<fs::path>& list, const Value* v) {
  auto text = trimmed_text(v);
  if (!text) return;
  fs::path p = expand_home(*text);
  auto key = components(p);
  for (const auto& existing : list) {
    if (components(existing) == key) return;
  }
  list.push_back(std::move(p));
}

bool settings_readable() { return data_dir_trusted(); }

// The catalog id an agent name or alias stands for.
std::optional<std::string> catalog_id_for(std::string_view name) {
  // Unknown names give nullopt; each caller decides whether to drop the name or keep it as
  // written.
  if (const auto* a = resources::agent_by_alias(name)) return a->id;
  return std::nullopt;
}

}  // namespace

ToolchainMode ToolchainMode::from_config(std::string_view text) {
  auto t = unicode::trim(text);
  if (t.empty()) return System;
  std::string v = unicode::ascii_lower(t);
  // Compared after ASCII lower-casing, so " Korvane_Managed " is Managed; non-ASCII letters are
  // left unchanged.
  if (v == "managed" || v == "korvane" || v == "korvane_managed") return Managed;
  return System;
}

ToolchainMode ToolchainMode::from_choice(std::string_view text) { return text == "managed" ? Managed : System; }

std::string_view ToolchainMode::name() const { return v_ == Managed ? "managed" : "system"; }

Result<void> read_value(const record::Value& v, ToolchainMode& out) {
  std::string text;
  KORVANE_TRY_VOID(record::read_value(v, text));
  // Only the exact text "managed" gives Managed here; a non-string value already fails in
  // record::read_value.
  out = ToolchainMode::from_choice(text);
  return ok();
}

nlohmann::ordered_json to_json(ToolchainMode mode) { return mode.name(); }

Config Config::defaults() {
  Config c;
  // Every catalog agent is enabled, in catalog order; all other members keep their in-class
  // defaults.
  c.enabled_agents = resources::agent_ids();
  return c;
}

// ---------------------------------------------------------------- paths

std::optional<fs::path> home_variable(const char* name) {
  auto v = text_env(name);
  if (!v) return std::nullopt;
  fs::path p(*v);
  // Rejects relative values and empty ones, since an empty path is not absolute.
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

fs::path home_dir() {
  if (auto h = home_variable("HOME")) return *h;
  if (auto u = home_variable("USERPROFILE")) return *u;
  return fs::path("/tmp");
}

// Re-reads both variables, so it agrees with home_dir only while the environment stays unchanged.
bool home_is_fallback() { return !home_variable("HOME") && !home_variable("USERPROFILE"); }

namespace {

// Why the variable `name` names no home (see home_variable).
std::string why_not_a_home(const char* name) {
  const std::string n(name);
  const char* v = std::getenv(name);
  // Checks run in the order in which text_env and home_variable reject a value, so the first
  // failing rule is the one named.
  if (v == nullptr) return n + " is not set";
  if (!unicode::is_valid_utf8(v)) return n + " is not valid UTF-8";
  if (*v == '\0') return n + " is empty";
  return n + " is not an absolute path: " + logging::quoted(v);
}

}  // namespace

Result<fs::path> user_home() {
  if (auto h = home_variable("HOME")) return *h;
  if (auto u = home_variable("USERPROFILE")) return *u;
  // Both reasons are joined: HOME unset and USERPROFILE "rel" give "HOME is not set, and
  // USERPROFILE is not an absolute path: " followed by the quoted value.
  return Error(why_not_a_home("HOME") + ", and " + why_not_a_home("USERPROFILE"));
}

fs::path data_dir() { return home_dir() / ".korvane"; }
fs::path state_dir() { return home_dir() / ".korvane" / "state"; }
fs::path settings_path() { return home_dir() / ".korvane" / "settings.json"; }

fs::path expand_home(std::string_view text) {
  if (text == "~") return home_dir();
  // Only a lone "~" or a leading "~/" expands; "~user/x" and "a/~/b" are kept literally.
  if (text.size() >= 2 && text.substr(0, 2) == "~/") return home_dir() / fs::path(text.substr(2));
  return fs::path(text);
}

bool is_private_dir(const fs::path& dir) { return !user_dirs::not_private_because(dir); }

// A real home is trusted without any check; only the /tmp fallback is checked through
// is_private_dir.
bool data_dir_trusted() { return !home_is_fallback() || is_private_dir(data_dir()); }

Result<void> create_data_dir() {
  fs::path dir = data_dir();
  if (!home_is_fallback()) {
    std::error_code ec;
    // With a real home, missing parents are created and an already existing directory is not an
    // error.
    fs::create_directories(dir, ec);
    if (ec) return Error(ec.message());
    return ok();
  }
  // Shared /tmp: make it ours, or refuse one that someone else made.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error(files::error_text(errno));
  // mkdir with mode 0700 makes a new directory private (a umask can only clear bits); an existing
  // one passes the mkdir step and is accepted only if it proves private here.
  if (!data_dir_trusted()) return Error("not a private directory of this user");
  return ok();
}

void init_data_dir() {
  fs::path dir = data_dir();
  if (home_is_fallback()) {
    logging::info(kLog, "[Korvane] HOME and USERPROFILE are not set; using data dir {} only if it is private to this user",
                  logging::quoted(dir.string()));
  }
  // If the directory cannot be created or is refused, nothing below runs, so no settings file or
  // subfolder is made in an untrusted /tmp directory.
  if (auto r = create_data_dir(); !r) {
    logging::info(kLog, "[Korvane] Failed to create data dir {}: {}", logging::quoted(dir.string()),
                  r.error().message());
    return;
  }
  fs::path settings = dir / "settings.json";
  struct stat st {};
  // Any stat failure, not only a missing file, leads to the creation attempt; an existing file is
  // never rewritten.
  if (::stat(settings.c_str(), &st) != 0) {
    logging::info(kLog, "[Korvane] Creating default settings.json at {}", logging::quoted(settings.string()));
    // Whole or not at all (a full disk leaves no empty file behind), 0600
    // from the start, and never in place of a file or link put there.
    if (int err = files::create_whole_file(settings, kDefaultSettings, 0600); err != 0) {
      logging::info(kLog, "[Korvane] Failed to write settings.json: {}", files::error_text(err));
    }
  }
  std::error_code ec;
  fs::create_directories(dir / "workspaces", ec);
  if (ec) logging::info(kLog, "[Korvane] Failed to create workspaces dir: {}", ec.message());
  // The error code is reused, so it is cleared to keep the first failure from being reported
  // twice.
  ec.clear();
  fs::create_directories(state_dir(), ec);
  if (ec) logging::info(kLog, "[Korvane] Failed to create state dir: {}", ec.message());
}

// ---------------------------------------------------------------- reading

Config parse_settings(std::string_view text) {
  auto parsed = record::parse_json(text);
  // Unparsable JSON gives the full defaults; from here on c starts with an empty enabled_agents
  // list that the code below fills.
  if (!parsed) return Config::defaults();
  const Value& root = *parsed;
  Config c;

  // A missing or non-string provider becomes "", which maps to None.
  c.tunnel_provider =
      tunnels::TunnelProvider::from_config(trimmed_text(find_dotted(root, "tunnel.provider")).value_or(""));
  c.ngrok_auth_token = raw_text(find_dotted(root, "tunnel.ngrok.auth_token"));
  c.ngrok_domain = trimmed_text(find_dotted(root, "tunnel.ngrok.domain"));
  c.cloudflare_tunnel_token = raw_text(find_dotted(root, "tunnel.cloudflare.tunnel_token"));
  c.cloudflare_hostname = trimmed_text(find_dotted(root, "tunnel.cloudflare.hostname"));
  c.toolchain_mode =
      ToolchainMode::from_config(trimmed_text(find_dotted(root, "startkit.toolchain_mode")).value_or(""));
  if (const Value* ch = find_dotted(root, "channels")) c.channels = record::to_json(*ch);

  const Value* workspaces = find_dotted(root, "workspaces");
  if (workspaces != nullptr && workspaces->is_array()) {
    for (const auto& item : workspaces->items) {
      auto t = trimmed_text(&item);
      // Entries of the list are not compared with one another; only the two single-path keys below
      // are deduplicated against it.
      if (t) c.workspaces.push_back(expand_home(*t));
    }
  }
  add_workspace(c.workspaces, find_dotted(root, "default_workspace"));
  // The older "working_dir" key is consulted only when "workspaces" is absent altogether; a
  // present but non-array "workspaces" still suppresses it.
  if (workspaces == nullptr) add_workspace(c.workspaces, find_dotted(root, "working_dir"));

  // The top-level key wins whenever it exists: a top-level non-string value gives no URL even if
  // tunnel.preview_base_url holds one.
  c.preview_base_url =
      trimmed_text(first_present(find_dotted(root, "preview_base_url"), find_dotted(root, "tunnel.preview_base_url")));
  c.tmux_detach_others = flag(find_dotted(root, "tmux.detach_others"), true);
  if (auto a = trimmed_text(find_dotted(root, "default_agent"))) c.default_agent = *a;

  if (const Value* profiles = find_dotted(root, "default_profiles"); profiles != nullptr && profiles->is_object()) {
    // In byte order of the keys; a repeated key keeps its later value.
    std::map<std::string, const Value*> entries;
    for (const auto& m : profiles->members) entries[m.key] = &m.value;
    for (const auto& [key, value] : entries) {
      auto profile = trimmed_text(value);
      if (!profile) continue;
      // Names are mapped to catalog ids and unknown names keep their key; when two names map to
      // one id, the one later in byte order wins.
      c.default_profiles[catalog_id_for(key).value_or(key)] = *profile;
    }
  }

  const Value* enabled = find_dotted(root, "enabled_agents");
  if (enabled != nullptr && enabled->is_array()) {
    for (const auto& item : enabled->items) {
      if (item.kind != Value::Kind::String) continue;
      // Strings naming no catalog agent are dropped, so an empty or all-unknown array enables no
      // agent, while a missing or non-array value enables all of them.
      if (auto id = catalog_id_for(item.text)) c.enabled_agents.push_back(*id);
    }
  } else {
    c.enabled_agents = resources::agent_ids();
  }

  c.mcp_auto_install = flag(first_present(find_dotted(root, "integrations.mcp_auto_install"),
                                          find_dotted(root, "integrations.auto_install_mcp")),
                            true);
  c.skill_auto_install = flag(first_present(find_dotted(root, "integrations.skill_auto_install"),
                                            find_dotted(root, "integrations.auto_install_skills")),
                              true);
  // When any "im_agent" key exists, only its nested flag is looked at and the "im.agent" spelling
  // is ignored.
  c.auto_continue_last_session =
      flag(find_dotted(root, "im_agent") != nullptr ? find_dotted(root, "im_agent.auto_continue_last_session")
                                                    : find_dotted(root, "im.agent.auto_continue_last_session"),
           true);

  const Value* bridge = first_present(find_dotted(root, "api_bridge"), find_dotted(root, "bridge"));
  const Value* retry = first_present(child(bridge, "retry_429"), child(bridge, "rate_limit_retry"));
  c.retry_429.enabled = flag(child(retry, "enabled"), true);
  if (const Value* max = first_present(child(retry, "max_retries"), child(retry, "retries"))) {
    // An explicit null means no retry limit; a missing key keeps the default of 10.
    if (max->is_null()) {
      c.retry_429.max_retries = std::nullopt;
    } else {
      // Non-integer or negative values fall back to 10; the string "5" also gives 10.
      c.retry_429.max_retries = non_negative_integer(max).value_or(10);
    }
  }
  if (const Value* delay = first_present(child(retry, "delay_seconds"), child(retry, "delay"))) {
    auto d = non_negative_integer(delay);
    // 0 becomes 1, 3 stays 3, and -2 or a non-integer becomes 10.
    c.retry_429.delay_seconds = d ? (*d == 0 ? 1 : *d) : 10;
  }

  const Value* proxy = find_dotted(root, "proxy");
  c.proxy.url = trimmed_text(first_present(child(proxy, "http_proxy"), child(proxy, "url")));
  c.proxy.no_proxy = trimmed_text(child(proxy, "no_proxy"));
  // Without an explicit boolean "enabled", the proxy is on exactly when a URL was found.
  c.proxy.enabled = flag(child(proxy, "enabled"), c.proxy.url.has_value());
  return c;
}

Config load_settings_from(const fs::path& file) {
  files::FileRead read = files::read_file(file);
  // Logged at error level, unlike the silent failures below.
  if (read.refused()) {
    // Left as it is: the user may be in the middle of putting it right.
    logging::error(kLog, "[Korvane] settings.json at {} is not usable ({}); using the default settings",
                   logging::quoted(file.string()), read.reason);
  }
  // Missing, unreadable or non-UTF-8 files give the defaults without a log line.
  if (!read.ok() || !unicode::is_valid_utf8(read.bytes)) return Config::defaults();
  return parse_settings(read.bytes);
}

namespace {

std::shared_mutex cache_mutex;
// Null until the first ensure_loaded finishes; afterwards callers share one const Config.
std::shared_ptr<const Config> cache;
std::once_flag tls_once;

}  // namespace

std::shared_ptr<const Config> ensure_loaded() {
  {
    std::shared_lock lock(cache_mutex);
    if (cache) return cache;
  }
  // The TLS library of the HTTP client, prepared once for the whole process.
  std::call_once(tls_once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      logging::error(kLog, "[Korvane] Failed to initialise the TLS library");
    }
  });
  // Loading happens outside the lock; two callers that both miss each run it and each returns its
  // own result, and the later one stays in the cache.
  init_data_dir();
  // In an untrusted /tmp data directory the file is not read at all, and the defaults are cached.
  auto loaded = std::make_shared<const Config>(settings_readable() ? load_settings_from(settings_path())
                                                                   : Config::defaults());
  std::unique_lock lock(cache_mutex);
  cache = loaded;
  return loaded;
}

}  // namespace common::config
