// The agent preferences file (agents.json in the data folder), and the
// lookups made on what it holds.
#include "fuzz_support.hpp"

#include "agent_state/prefs.hpp"

namespace state = common::agent_state;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = korvane_fuzz::text_of(data, size);
  auto prefs = state::parse_prefs(text);
  if (!prefs) {
    KORVANE_FUZZ_CHECK(!prefs.error().message().empty());
    return 0;
  }
  for (const auto& [id, launch] : prefs->agents) (void)state::resolve_agent_executable(*prefs, id);
  for (std::string_view id : {"claude", "codex", " Claude-Code ", ""}) (void)state::resolve_agent_executable(*prefs, id);
  return 0;
}
