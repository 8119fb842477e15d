// The home directory as this program sees it, the data directory `.korvane`
// with its default settings.json, and the parsed settings (`Config`) with
// their process-wide cache.
//
//   auto cfg = common::config::ensure_loaded();   // creates the data directory once
//   if (cfg->toolchain_mode == common::config::ToolchainMode::Managed) ...
#pragma once

#include "support/record.hpp"
#include "support/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::tunnels {

// A tunnel provider, or none.
class TunnelProvider {
 public:
  enum Value : std::uint8_t { None, Localtunnel, Ngrok, Cloudflare };
  constexpr TunnelProvider(Value v = None) : v_(v) {}  // NOLINT: a value type
  constexpr operator Value() const { return v_; }      // NOLINT

  // Trimmed and lower-cased (full Unicode lower-casing): "localtunnel",
  // "ngrok" or "cloudflare"; anything else is None.
  static TunnelProvider from_config(std::string_view text);

 private:
  Value v_;
};

}  // namespace common::tunnels

namespace common::config {

// Whose npm the program uses: the user's own (System) or the one it installs
// into its managed directory (Managed). Read leniently from the settings
// (`from_config`) and strictly from the Startkit choices (`from_choice`).
class ToolchainMode {
 public:
  enum Value : std::uint8_t { System, Managed };
  constexpr ToolchainMode(Value v = System) : v_(v) {}  // NOLINT: a value type
  constexpr operator Value() const { return v_; }       // NOLINT

  // Trimmed; ASCII letters lower-cased; "managed", "korvane" and
  // "korvane_managed" are Managed, everything else (the empty text too) System.
  static ToolchainMode from_config(std::string_view text);
  // Exactly "managed" is Managed; every other text ("Managed" included) System.
  static ToolchainMode from_choice(std::string_view text);

  // "system" or "managed".
  std::string_view name() const;

 private:
  Value v_;
};

// The choices' `toolchainMode`: a string (null refused), by `from_choice`.
Result<void> read_value(const record::Value& v, ToolchainMode& out);
// Its `name`.
nlohmann::ordered_json to_json(ToolchainMode mode);

struct HttpProxyConfig {
  std::optional<std::string> url;
  std::optional<std::string> no_proxy;
  bool enabled = false;
};

// How the bridge retries requests answered with status 429.
struct RetryPolicy {
  bool enabled = true;
  std::optional<std::uint64_t> max_retries = 10;  // nullopt: no limit
  std::uint64_t delay_seconds = 10;               // at least 1
};

// The parsed settings.
struct Config {
  RetryPolicy retry_429;
  std::vector<std::filesystem::path> workspaces;
  std::string default_agent = "claude";
  std::vector<std::string> enabled_agents;
  std::optional<std::string> ngrok_auth_token;
  std::optional<std::string> ngrok_domain;
  std::optional<std::string> cloudflare_tunnel_token;
  std::optional<std::string> cloudflare_hostname;
  std::optional<std::string> preview_base_url;
  HttpProxyConfig proxy;
  nlohmann::json channels = nlohmann::json::object();
  std::map<std::string, std::string> default_profiles;
  bool mcp_auto_install = true;
  bool skill_auto_install = true;
  ToolchainMode toolchain_mode = ToolchainMode::System;
  bool tmux_detach_others = true;
  bool auto_continue_last_session = true;
  tunnels::TunnelProvider tunnel_provider = tunnels::TunnelProvider::None;

  // The defaults of every key: every catalog agent enabled, in catalog order.
  static Config defaults();
};

// The value of the variable `name` (HOME or USERPROFILE) as a home
// directory: only an absolute path of valid UTF-8 counts. An empty or
// relative value would put the program's files, and the folders it looks
// into, below whatever the working directory happens to be.
std::optional<std::filesystem::path> home_variable(const char* name);
// HOME when it names a home (see home_variable), else USERPROFILE, else
// "/tmp". Read afresh on every call.
std::filesystem::path home_dir();
// True when neither HOME nor USERPROFILE gave the home directory.
bool home_is_fallback();
// The home directory HOME or USERPROFILE names, with no "/tmp" fallback:
// for what only a real home can hold (the shell profile a login shell
// reads). Without one, an error that says why for each variable, such as
// "HOME is empty, and USERPROFILE is not set".
Result<std::filesystem::path> user_home();
std::filesystem::path data_dir();   // home/.korvane
std::filesystem::path state_dir();  // home/.korvane/state
std::filesystem::path settings_path();  // home/.korvane/settings.json

// "~" is the home directory, "~/rest" is home/rest, anything else is taken as
// the path it spells.
std::filesystem::path expand_home(std::string_view text);

// Whether files in the data directory may be read. Always true for a real
// home directory. In the "/tmp" fallback, which other users can write to,
// only when the data directory exists and is a folder of this user alone.
bool data_dir_trusted();
// The rule data_dir_trusted() applies: a folder of this user alone, as
// common::user_dirs::not_private_because has it.
bool is_private_dir(const std::filesystem::path& dir);

// Creates the data directory with its missing parents. In the "/tmp"
// fallback it is created 0700 and refused unless data_dir_trusted().
// Failures carry the system's error text.
Result<void> create_data_dir();

// Creates the data directory, the default settings file and the folders
// `workspaces` and `state`. Failures are logged, never returned.
void init_data_dir();

// Reads a settings file; an unreadable or unparsable file gives the defaults.
Config load_settings_from(const std::filesystem::path& file);
// Reads settings from JSON text (the same rules).
Config parse_settings(std::string_view text);

// The cached settings; the first call creates the data directory, prepares
// the TLS library and reads settings.json.
std::shared_ptr<const Config> ensure_loaded();

}  // namespace common::config
