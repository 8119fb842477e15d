// The user's choices and the install plan: which manifest items apply on a
// platform, with everything they depend on, in an order in which every item
// comes after its dependencies (and independent items keep manifest order).
//
//   KORVANE_TRY(StartkitChoices c, parse_choices(R"({"agents":["codex"]})"));
//   KORVANE_TRY(StartkitPlan plan, startkit_plan(c));   // the build's platform
//   record::dump(to_json(plan));
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "startkit/manifest.hpp"
#include "support/platform.hpp"

namespace korvane_desktop::startkit {

struct StartkitChoices {
  std::vector<std::string> agents;       // `agents`
  std::string source = "cn";             // `source`
  common::config::ToolchainMode toolchain_mode;  // `toolchainMode` (read by `ToolchainMode::from_choice`)
  bool shell_path = false;               // `shellPath`

  bool managed_toolchain() const { return toolchain_mode == common::config::ToolchainMode::Managed; }
};

// An object ({"agents","source","toolchainMode","shellPath"}, each optional)
// or an array of up to four values in that order; types are strict and null
// is refused.
Result<void> read_value(const record::Value& v, StartkitChoices& out);
// Reads choices from JSON text (strict: a repeated key is refused, which a
// parsed document can no longer show).
Result<StartkitChoices> parse_choices(std::string_view json_text);
// Reads choices from an already parsed value.
Result<StartkitChoices> read_choices(const nlohmann::json& json);
nlohmann::ordered_json to_json(const StartkitChoices& choices);

struct StartkitPlan {
  std::string platform;
  std::string source;
  std::vector<std::string> item_ids;       // run order
  std::vector<StartkitItemSummary> items;  // same order
};

// {"platform","source","itemIds":[...],"items":[summary...]}
nlohmann::ordered_json to_json(const StartkitPlan& plan);

// The item's `depends_on` as written, plus "essentials.node" for an agent-tool
// item ("agents.<id>.cli") whose tool installs through npm.
std::vector<std::string> effective_item_dependencies(const StartkitItem& item);

// The plan for a platform name ("macos", "windows", "linux"). Fails with
// "startkit item '<item>' depends on missing '<dep>'" or
// "cycle in startkit item dependencies at '<id>'".
Result<StartkitPlan> plan_from_manifest(const Manifest& manifest, const StartkitChoices& choices,
                                        std::string_view platform_name);

// The body of the command `startkit_plan`: reads the built-in manifest (or
// `manifest_text`) and plans for the platform. The error's message is what
// the command answers ("parsing startkit/settings.toml" or the plan's text).
Result<StartkitPlan> startkit_plan(const StartkitChoices& choices, common::Platform platform = common::build_platform(),
                                   std::string_view manifest_text = builtin_manifest_text());

}  // namespace korvane_desktop::startkit
