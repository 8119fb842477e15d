/*
 * Helpers every item kind uses: a running message that is sent only when there is a progress
 * callback, and npm options that mask npm's text with the manifest's redact keys.
 */
#include "startkit/item_scope.hpp"

#include "startkit/redact.hpp"

#include <utility>

namespace korvane_desktop::startkit {

void report_running(const ItemProgress* progress, const StartkitItem& item, std::string message) {
  // A null pointer and an empty function are both skipped.
  if (progress && *progress) (*progress)(item, std::move(message));
}

NpmOptions npm_options(const ItemScope& scope, std::string registry) {
  // The init-capture copies the key list, so the masker does not depend on the scope outliving it.
  return NpmOptions{[words = scope.manifest.runner.log_redact_keys](std::string_view text) { return redact(text, words); },
                    std::move(registry)};
}

}  // namespace korvane_desktop::startkit
