// The settings file (settings.json in the data folder). Any text gives
// settings: the file's own values or the defaults.
#include "fuzz_support.hpp"

#include "config/config.hpp"
#include "support/record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = korvane_fuzz::text_of(data, size);
  const common::config::Config config = common::config::parse_settings(text);
  KORVANE_FUZZ_CHECK(config.retry_429.delay_seconds >= 1);
  (void)common::record::dump(config.channels);
  return 0;
}
