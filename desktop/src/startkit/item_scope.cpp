#include "startkit/item_scope.hpp"

#include "agent/install.hpp"
#include "startkit/redact.hpp"
#include "startkit/script_runner.hpp"

#include <utility>

namespace korvane_desktop::startkit {

bool stopped_by_cancel(const common::Error& error) {
  return error.root() == common::agent::install::kInstallCancelled || error.root() == kScriptCancelled;
}

void report_running(const ItemProgress* progress, const StartkitItem& item, std::string message) {
  if (progress && *progress) (*progress)(item, StartkitItemStatus::Running, std::move(message));
}

NpmOptions npm_options(const ItemScope& scope, std::string registry) {
  return NpmOptions{[words = scope.manifest.runner.log_redact_keys](std::string_view text) { return redact(text, words); },
                    std::move(registry)};
}

}  // namespace korvane_desktop::startkit
