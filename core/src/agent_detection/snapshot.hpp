// The detection snapshot `agents.detected.json` in the data directory (only
// ever read) and the lookups made against it and the user's preferences.
#pragma once

#include "agent_detection/candidate.hpp"
#include "agent_detection/detection_json.hpp"
#include "agent_detection/probes.hpp"
#include "agent_state/prefs.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

namespace common::agent_detection {

// The data directory joined with "agents.detected.json".
std::filesystem::path detected_agents_path();

// The snapshot, read afresh; nothing when it is missing, unreadable, not
// UTF-8 or malformed (silently).
std::optional<AgentDetectionFile> read_detected_agents();

// The candidate whose realpath (else path) equals the path key of `path`.
std::optional<AgentCandidate> candidate_for_path(const AgentDetection& detection, const std::filesystem::path& path);

// `candidate_for_path` on the snapshot's entry for exactly this agent id.
std::optional<AgentCandidate> configured_candidate_from_detection(std::string_view agent_id,
                                                                  const std::filesystem::path& path);

// The candidate for a configured executable: the user's own choice, so
// `isUserDefault` is true; realpath resolved when the preference has none.
AgentCandidate candidate_from_executable_preference(const agent_state::AgentExecutablePreference& preference);

// `preferred_startkit_candidate` on the snapshot's entry for exactly this
// agent id; nothing without a snapshot or an entry.
std::optional<AgentCandidate> startkit_candidate_for_mode(std::string_view agent_id,
                                                          config::ToolchainMode toolchain_mode);
// The same for a mode given as the choices' text.
std::optional<AgentCandidate> startkit_candidate_for_mode(std::string_view agent_id, std::string_view toolchain_mode);

// The candidate for the executable the user configured for the agent: the
// snapshot's candidate for that path when it has one (unchanged), else one
// built from the preference, version-probed when the preference carries no
// version. Nothing when no executable is configured or its path is not an
// existing regular file. Never fails.
runtime::Task<std::optional<AgentCandidate>> configured_candidate_with_version(
    std::string agent_id, std::chrono::milliseconds version_limit = ProbeLimits{}.version);

}  // namespace common::agent_detection
