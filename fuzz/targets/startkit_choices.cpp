// The user's Startkit choices as JSON text: what the reader accepts is written
// back to the same choices, and planned with the built-in manifest.
#include "fuzz_support.hpp"

#include "startkit/plan.hpp"
#include "support/record.hpp"

namespace sk = korvane_desktop::startkit;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = korvane_fuzz::text_of(data, size);
  auto choices = sk::parse_choices(text);
  if (!choices) return 0;
  const std::string written = common::record::dump(sk::to_json(*choices));
  auto again = sk::parse_choices(written);
  KORVANE_FUZZ_CHECK(again);
  KORVANE_FUZZ_CHECK(common::record::dump(sk::to_json(*again)) == written);
  for (const common::Platform platform :
       {common::Platform::MacOS, common::Platform::Linux, common::Platform::Windows}) {
    auto plan = sk::startkit_plan(*choices, platform);
    if (plan) (void)common::record::dump(sk::to_json(*plan));
  }
  return 0;
}
