// The strict JSON reader and the compact writer. The reader agrees with the
// JSON library's own parser wherever the strict rules (byte order mark,
// nesting limit, NUL bytes, UTF-8) do not apply, and what the writer writes
// reads back to the same text.
#include "fuzz_support.hpp"

#include "support/record.hpp"

#include <nlohmann/json.hpp>

namespace record = common::record;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = korvane_fuzz::text_of(data, size);
  const bool bom = text.starts_with("\xEF\xBB\xBF");

  auto strict = record::parse_json(text);
  // The library's lexer stops at a NUL byte as at the end of the text; the
  // strict reader never accepts one (JSON has no place for it).
  const bool nul = text.find('\0') != std::string_view::npos;
  if (nul) KORVANE_FUZZ_CHECK(!strict);
  if (!bom && !nul) {
    if (strict) {
      KORVANE_FUZZ_CHECK(nlohmann::json::accept(text));
      KORVANE_FUZZ_CHECK(record::to_json(*strict) == nlohmann::json::parse(text));
    } else if (strict.error().root().rfind("recursion limit exceeded", 0) != 0) {
      KORVANE_FUZZ_CHECK(!nlohmann::json::accept(text));
    }
  }

  record::JsonOptions lenient;
  lenient.allow_bom = true;
  lenient.allow_trailing = true;
  auto loose = record::parse_json(text, lenient);
  if (strict) KORVANE_FUZZ_CHECK(loose);

  for (const auto* value : {strict ? &*strict : nullptr, loose ? &*loose : nullptr}) {
    if (value == nullptr) continue;
    const std::string once = record::dump(record::to_ordered_json(*value));
    auto again = record::parse_json(once);
    KORVANE_FUZZ_CHECK(again);
    KORVANE_FUZZ_CHECK(record::dump(record::to_ordered_json(*again)) == once);
    auto converted = record::from_json(record::to_json(*value));
    KORVANE_FUZZ_CHECK(converted);
    KORVANE_FUZZ_CHECK(record::to_json(*converted) == record::to_json(*value));
    (void)record::dump_pretty(record::to_ordered_json(*value));
  }
  return 0;
}
