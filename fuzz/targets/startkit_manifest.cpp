// The Startkit manifest (TOML) and the install plan built from it for each
// platform: a manifest either fails to read or gives a plan or the plan's own
// error (a missing dependency, a cycle), never a crash or a hang.
#include "fuzz_support.hpp"

#include "startkit/manifest.hpp"
#include "startkit/plan.hpp"
#include "support/record.hpp"

namespace sk = korvane_desktop::startkit;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = korvane_fuzz::text_of(data, size);
  auto manifest = sk::load_manifest(text);
  if (!manifest) {
    KORVANE_FUZZ_CHECK(manifest.error().message() == sk::kManifestContext);
    return 0;
  }
  (void)manifest->runner.script_time_limit();
  (void)common::record::dump(sk::to_json(sk::manifest_summary(*manifest)));

  sk::StartkitChoices everything;
  for (const sk::StartkitItem& item : manifest->items) {
    if (item.kind == sk::ItemKind::AgentTool) everything.agents.emplace_back(item.agent_id);
    (void)sk::effective_item_dependencies(item);
    for (const auto* script : {&item.detect, &item.install, &item.repair}) {
      if (!*script) continue;
      for (std::string_view platform : {"macos", "windows", "linux", "other"}) (void)(*script)->script_for(platform);
    }
  }
  for (const auto& [key, source] : manifest->sources) everything.source = key;
  everything.toolchain_mode = common::config::ToolchainMode::Managed;
  everything.shell_path = true;

  for (const sk::StartkitChoices& choices : {sk::StartkitChoices{}, everything}) {
    for (std::string_view platform : {"macos", "windows", "linux"}) {
      auto plan = sk::plan_from_manifest(*manifest, choices, platform);
      if (!plan) continue;
      KORVANE_FUZZ_CHECK(plan->item_ids.size() == plan->items.size());
      (void)common::record::dump(sk::to_json(*plan));
    }
  }
  return 0;
}
