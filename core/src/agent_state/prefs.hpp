// The user's agent preferences, `agents.json` in the data directory: read
// only, never written. A file that cannot be used yields the default
// document.
#pragma once

#include "support/result.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::profiles::catalog {

// What content a model accepts besides text. Shared with the model profiles,
// whose module declares it; the preferences file is its only reader here.
struct ContentCapabilities {
  bool image_input = false;
  bool file_input = false;
  friend bool operator==(const ContentCapabilities&, const ContentCapabilities&) = default;
};

}  // namespace common::profiles::catalog

namespace common::agent_state {

std::string_view manual_executable_source();        // "manual_path"
std::string_view manual_executable_source_label();  // "Manual path"

// The executable a user chose for an agent: the keys of a detection
// candidate except `isUserDefault`.
struct AgentExecutablePreference {
  std::string path;
  std::optional<std::string> realpath;
  std::optional<std::string> version;
  std::string source = std::string(manual_executable_source());
  std::string source_label = std::string(manual_executable_source_label());
  std::uint32_t rank = 0;
  std::optional<std::string> package;

  // A path entered by hand: source "manual_path", label "Manual path", rank 0.
  static AgentExecutablePreference manual(std::string path);

  friend bool operator==(const AgentExecutablePreference&, const AgentExecutablePreference&) = default;
};

struct AgentLaunchArgs {
  std::vector<std::string> terminal;
  std::vector<std::string> acp;
  friend bool operator==(const AgentLaunchArgs&, const AgentLaunchArgs&) = default;
};

struct AgentLaunchPreference {
  std::optional<std::string> profile_id;
  std::optional<std::string> workspace;
  std::optional<AgentExecutablePreference> executable;
  std::optional<std::string> executable_path;
  AgentLaunchArgs launch_args;
  friend bool operator==(const AgentLaunchPreference&, const AgentLaunchPreference&) = default;
};

struct ProfileBridgeModelPreference {
  std::optional<std::string> upstream_model;
  std::optional<std::string> fake_model_id;
  profiles::catalog::ContentCapabilities capabilities;
  friend bool operator==(const ProfileBridgeModelPreference&, const ProfileBridgeModelPreference&) = default;
};

struct ProfileBridgePreference {
  bool enabled = false;
  std::optional<std::string> target_api_type;
  std::optional<std::string> upstream_model;
  std::optional<std::string> fake_model_id;
  std::vector<ProfileBridgeModelPreference> models;
  std::map<std::string, std::string> headers;
  friend bool operator==(const ProfileBridgePreference&, const ProfileBridgePreference&) = default;
};

struct ProfileConnectionPreference {
  std::optional<std::string> selected_api_type;
  std::map<std::string, ProfileBridgePreference> bridge;  // also read under "proxy"
  friend bool operator==(const ProfileConnectionPreference&, const ProfileConnectionPreference&) = default;
};

struct AgentsPrefsFile {
  std::optional<std::string> selected_agent;
  std::optional<std::string> default_agent;
  std::optional<std::string> default_profile_id;
  std::map<std::string, AgentLaunchPreference> agents;
  std::map<std::string, std::map<std::string, ProfileConnectionPreference>> profile_connections;
  friend bool operator==(const AgentsPrefsFile&, const AgentsPrefsFile&) = default;
};

// The data directory joined with "agents.json"; computed on every call.
std::filesystem::path prefs_path();

// Reads `prefs_path` afresh. Absent, unreadable or non-UTF-8 file: the
// default document, silently. Malformed text: one WARN line naming the fault
// and where it is (never a value from the file) and the default document.
AgentsPrefsFile read_prefs();

// Parses the text of a preferences file. Error messages name the fault and
// its line and column, never a value taken from the text.
Result<AgentsPrefsFile> parse_prefs(std::string_view text);

// The executable chosen for an agent: the id is resolved through the agent
// catalog's aliases (else used verbatim); `executable` with a non-empty path
// wins over a non-empty `executablePath`.
std::optional<AgentExecutablePreference> resolve_agent_executable(const AgentsPrefsFile& prefs,
                                                                  std::string_view agent_id);

}  // namespace common::agent_state
