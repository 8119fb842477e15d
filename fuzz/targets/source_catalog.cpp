// The agent source catalog (TOML), and the lookups made on it.
#include "fuzz_support.hpp"

#include "agent_detection/source_catalog.hpp"

namespace detection = common::agent_detection;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = korvane_fuzz::text_of(data, size);
  auto catalog = detection::parse_source_catalog(text);
  if (!catalog) {
    // A failed read is checked to carry exactly the context message "parse agent-sources.toml",
    // whatever the cause.
    KORVANE_FUZZ_CHECK(catalog.error().message() == "parse agent-sources.toml");
    return 0;
  }
  constexpr common::Platform kPlatforms[] = {common::Platform::MacOS, common::Platform::Linux,
                                             common::Platform::Windows};
  // Every lookup is made for each agent the catalog holds, on all three platforms, and for each of
  // its sources with the three actions; the results are thrown away, so only crashes or failed
  // checks count.
  for (const auto& [agent, spec] : catalog->agents) {
    (void)detection::agent_uses_npm_install(*catalog, agent);
    for (const common::Platform platform : kPlatforms) (void)detection::agent_command_spec(*catalog, agent, platform);
    for (const auto& [source, source_spec] : spec.sources) {
      (void)detection::source_package(*catalog, agent, source);
      for (const common::Platform platform : kPlatforms) {
        for (std::string_view action : {"install", "upgrade", "remove"}) {
          (void)detection::source_command_template(*catalog, agent, source, action, platform);
        }
      }
    }
  }
  (void)detection::agent_command_spec(*catalog, "claude");
  // The platform-less lookup for "claude" runs whether or not the catalog lists that agent.
  return 0;
}
