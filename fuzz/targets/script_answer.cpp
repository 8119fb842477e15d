// A Startkit script's standard output: the answer line is found, read and
// turned into an item report; what fails is masked before it is shown.
#include "fuzz_support.hpp"

#include "startkit/manifest.hpp"
#include "startkit/redact.hpp"
#include "startkit/report.hpp"
#include "startkit/script_output.hpp"
#include "startkit/script_runner.hpp"
#include "support/record.hpp"
#include "support/unicode.hpp"

namespace sk = korvane_desktop::startkit;

namespace {

const sk::Manifest& builtin() {
  static const sk::Manifest manifest = *sk::load_manifest();
  return manifest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string out = common::unicode::decode_lossy(korvane_fuzz::text_of(data, size));
  KORVANE_FUZZ_CHECK(common::unicode::is_valid_utf8(out));
  const auto& words = builtin().runner.log_redact_keys;
  if (auto line = sk::answer_line(out)) {
    KORVANE_FUZZ_CHECK(line->find('\n') == std::string_view::npos);
    auto parsed = sk::parse_script_output(*line);
    if (parsed) {
      const sk::StartkitItemReport report = sk::report_from_script(builtin().items.front(), std::move(*parsed));
      (void)common::record::dump(sk::to_json(report));
    } else {
      (void)sk::redact(*line, words);
    }
  } else {
    (void)sk::redact(out, words);
  }
  return 0;
}
