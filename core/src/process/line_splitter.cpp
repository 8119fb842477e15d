#include "process/line_splitter.hpp"

#include "support/unicode.hpp"

namespace common::process {

void LineSplitter::append(std::string_view part) {
  if (cut_) return;
  const std::size_t room = max_line_ - pending_.size();
  if (part.size() <= room) {
    pending_.append(part);
    return;
  }
  // One byte past the limit tells whether the cut splits a character.
  pending_.append(part.substr(0, room + 1));
  pending_.resize(unicode::truncate_utf8(pending_, max_line_).size());
  cut_ = true;
}

}  // namespace common::process
