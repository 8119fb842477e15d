// The detection snapshot (agents.detected.json): what the reader accepts is
// written back, and the written text reads back to the same text.
#include "fuzz_support.hpp"

#include "agent_detection/detection_json.hpp"
#include "support/record.hpp"

namespace detection = common::agent_detection;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = korvane_fuzz::text_of(data, size);
  auto file = detection::parse_detection_file(text);
  if (!file) return 0;
  const std::string written = common::record::dump(detection::detection_file_to_json(*file));
  auto again = detection::parse_detection_file(written);
  KORVANE_FUZZ_CHECK(again);
  KORVANE_FUZZ_CHECK(common::record::dump(detection::detection_file_to_json(*again)) == written);
  return 0;
}
