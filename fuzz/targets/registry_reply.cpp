// A registry's reply to the newest-version lookup. It is read without
// building the document; the answer agrees with reading the whole document
// with the JSON library wherever the nesting limit does not apply.
#include "fuzz_support.hpp"

#include "onboarding/npm_registry.hpp"

#include <nlohmann/json.hpp>

namespace {

// The newest version as the whole document tells it.
std::optional<std::string> latest_of_tree(const nlohmann::json& doc) {
  if (!doc.is_object()) return std::nullopt;
  const auto tags = doc.find("dist-tags");
  if (tags == doc.end() || !tags->is_object()) return std::nullopt;
  const auto latest = tags->find("latest");
  if (latest == tags->end() || !latest->is_string()) return std::nullopt;
  return latest->get<std::string>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = korvane_fuzz::text_of(data, size);
  auto latest = korvane_desktop::onboarding::latest_from_npm_document(body);
  if (!latest) KORVANE_FUZZ_CHECK(latest.error().message() == "parse npm package metadata");
  if (body.starts_with("\xEF\xBB\xBF") || body.find('\0') != std::string_view::npos) {
    KORVANE_FUZZ_CHECK(!latest);
    return 0;
  }
  if (!latest && latest.error().root() != "not JSON") return 0;  // the nesting limit
  const auto tree = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  KORVANE_FUZZ_CHECK(tree.is_discarded() == !latest);
  if (latest) KORVANE_FUZZ_CHECK(*latest == latest_of_tree(tree));
  return 0;
}
