#include "startkit/plan.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "agent_detection/source_catalog.hpp"
#include "support/record_table.hpp"

namespace korvane_desktop::startkit {

namespace {

// The choices' reader and writer.
const auto& choices_table() {
  static const record::Table table{
      "StartkitChoices",
      record::ArrayRules{.reject_extra = true},
      record::optional("agents", &StartkitChoices::agents),
      record::optional("source", &StartkitChoices::source),
      record::optional("toolchainMode", &StartkitChoices::toolchain_mode),
      record::optional("shellPath", &StartkitChoices::shell_path)};
  return table;
}

}  // namespace

Result<void> read_value(const record::Value& v, StartkitChoices& out) { return choices_table().read(v, out); }

Result<StartkitChoices> parse_choices(std::string_view json_text) {
  return record::read_json<StartkitChoices>(json_text);
}

Result<StartkitChoices> read_choices(const nlohmann::json& json) {
  KORVANE_TRY(record::Value v, record::from_json(json));
  return record::read<StartkitChoices>(v);
}

nlohmann::ordered_json to_json(const StartkitChoices& c) { return choices_table().write(c); }

nlohmann::ordered_json to_json(const StartkitPlan& plan) {
  static const record::Table table{
      "StartkitPlan",
      record::required("platform", &StartkitPlan::platform),
      record::required("source", &StartkitPlan::source),
      record::required("itemIds", &StartkitPlan::item_ids),
      record::required("items", &StartkitPlan::items)};
  return table.write(plan);
}

namespace {

constexpr std::string_view kNodeItem = "essentials.node";

// `uses_npm` answers agent_uses_npm_install for an agent id.
template <class UsesNpm>
std::vector<std::string> effective_dependencies(const StartkitItem& item, UsesNpm&& uses_npm) {
  std::vector<std::string> deps = item.depends_on;
  if (item.kind == ItemKind::AgentTool && uses_npm(item.agent_id)) {
    if (std::find(deps.begin(), deps.end(), kNodeItem) == deps.end()) deps.emplace_back(kNodeItem);
  }
  return deps;
}

// The working collections of one plan.
class Planner {
 public:
  Planner(const Manifest& manifest, std::string_view platform) : manifest_(manifest), platform_(platform) {
    // The source catalog is read once per plan rather than once per item.
    auto catalog = common::agent_detection::source_catalog();
    if (catalog) catalog_ = std::move(catalog).value();
    for (const StartkitItem& item : manifest.items) index_.insert_or_assign(item.id, &item);  // later one stands
  }

  const std::vector<std::string>& deps_of(const StartkitItem& item) {
    auto it = deps_.find(&item);
    if (it == deps_.end()) {
      auto deps = effective_dependencies(item, [this](std::string_view agent) {
        return common::agent_detection::agent_uses_npm_install(catalog_, agent);
      });
      it = deps_.emplace(&item, std::move(deps)).first;
    }
    return it->second;
  }

  const StartkitItem* find(const std::string& id) const {
    auto it = index_.find(id);
    return it == index_.end() ? nullptr : it->second;
  }

  // The dependency closure of an included item.
  Result<void> add_with_deps(const StartkitItem& item) {
    if (!selected_.insert(item.id).second) return common::ok();
    for (const std::string& dep_id : deps_of(item)) {
      const StartkitItem* dep = find(dep_id);
      if (!dep) return Error("startkit item '" + item.id + "' depends on missing '" + dep_id + "'");
      if (!dep->on_platform(platform_)) continue;
      KORVANE_TRY_VOID(add_with_deps(*dep));
    }
    return common::ok();
  }

  // Depth-first ordering: every id after its selected dependencies.
  Result<void> visit(const std::string& id) {
    if (done_.count(id)) return common::ok();
    if (in_progress_.count(id)) return Error("cycle in startkit item dependencies at '" + id + "'");
    in_progress_.insert(id);
    const StartkitItem* item = find(id);
    if (!item) return Error("planned startkit item missing: " + id);
    for (const std::string& dep_id : deps_of(*item)) {
      if (!selected_.count(dep_id)) continue;
      const StartkitItem* dep = find(dep_id);
      if (!dep) return Error("startkit item '" + id + "' depends on missing '" + dep_id + "'");
      if (!dep->on_platform(platform_)) continue;
      KORVANE_TRY_VOID(visit(dep_id));
    }
    in_progress_.erase(id);
    done_.insert(id);
    ordered_.push_back(id);
    return common::ok();
  }

  bool is_selected(const std::string& id) const { return selected_.count(id) != 0; }
  std::vector<std::string> take_ordered() { return std::move(ordered_); }

 private:
  const Manifest& manifest_;
  std::string_view platform_;
  common::agent_detection::AgentSourceCatalog catalog_;
  std::unordered_map<std::string, const StartkitItem*> index_;
  std::unordered_map<const StartkitItem*, std::vector<std::string>> deps_;
  std::unordered_set<std::string> selected_;
  std::unordered_set<std::string> in_progress_;
  std::unordered_set<std::string> done_;
  std::vector<std::string> ordered_;
};

bool condition_holds(std::string_view condition, const StartkitChoices& choices) {
  if (condition == "always") return true;
  if (condition == "agent:any") return !choices.agents.empty();
  if (condition.starts_with("agent:")) {
    const std::string_view agent = condition.substr(6);
    return std::find(choices.agents.begin(), choices.agents.end(), agent) != choices.agents.end();
  }
  if (condition == "shell_path:true") return choices.shell_path;
  if (condition == "toolchain:system") return !choices.managed_toolchain();
  if (condition == "toolchain:managed") return choices.managed_toolchain();
  return false;
}

bool included(const StartkitItem& item, const StartkitChoices& choices) {
  return std::any_of(item.include_if.begin(), item.include_if.end(),
                     [&](const std::string& c) { return condition_holds(c, choices); });
}

}  // namespace

std::vector<std::string> effective_item_dependencies(const StartkitItem& item) {
  return effective_dependencies(
      item, [](std::string_view agent) { return common::agent_detection::agent_uses_npm_install(agent); });
}

Result<StartkitPlan> plan_from_manifest(const Manifest& manifest, const StartkitChoices& choices,
                                        std::string_view platform_name) {
  Planner planner(manifest, platform_name);
  for (const StartkitItem& item : manifest.items) {
    if (!item.on_platform(platform_name)) continue;
    if (!included(item, choices)) continue;
    KORVANE_TRY_VOID(planner.add_with_deps(item));
  }
  // Independent items keep manifest order: the selected ids are visited in
  // the order of the manifest.
  for (const StartkitItem& item : manifest.items) {
    if (planner.is_selected(item.id)) KORVANE_TRY_VOID(planner.visit(item.id));
  }
  StartkitPlan plan;
  plan.platform = std::string(platform_name);
  plan.source = choices.source;
  plan.item_ids = planner.take_ordered();
  plan.items.reserve(plan.item_ids.size());
  for (const std::string& id : plan.item_ids) {
    // The summary shows the first item with the id.
    plan.items.push_back(item_summary(*find_item(manifest, id)));
  }
  return plan;
}

Result<StartkitPlan> startkit_plan(const StartkitChoices& choices, common::Platform platform,
                                   std::string_view manifest_text) {
  KORVANE_TRY(Manifest manifest, load_manifest(manifest_text));
  return plan_from_manifest(manifest, choices, common::platform_name(platform));
}

}  // namespace korvane_desktop::startkit
