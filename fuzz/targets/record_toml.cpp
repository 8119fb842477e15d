// The TOML reader, and the JSON writer over what it reads: every document it
// accepts can be written as JSON that reads back.
#include "fuzz_support.hpp"

#include "support/record.hpp"

namespace record = common::record;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = korvane_fuzz::text_of(data, size);
  auto value = record::parse_toml(text);
  if (!value) return 0;
  KORVANE_FUZZ_CHECK(value->is_object());
  const std::string json = record::dump(record::to_ordered_json(*value));
  record::JsonOptions options;
  options.max_depth = 4096;  // the TOML reader has a limit of its own
  auto back = record::parse_json(json, options);
  KORVANE_FUZZ_CHECK(back);
  KORVANE_FUZZ_CHECK(record::dump(record::to_ordered_json(*back)) == json);
  return 0;
}
