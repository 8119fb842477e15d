// The web view's website data left in a former folder, carried over once to
// the folder the program names now. Earlier builds let WebKit keep it in its
// default folder for the program; the page's local storage there holds what
// the user chose (the page's language, a finished onboarding).
#pragma once

#include "support/result.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace korvane_desktop::framework::web_data {

// The most one carry-over copies. A former folder past any of them is not
// carried over at all: half of a store is worse than none.
struct CarryLimits {
  std::uint64_t bytes = std::uint64_t{64} << 20;  // of all files together
  std::size_t entries = 4096;                     // files and folders
  int depth = 16;                                 // folders below the former folder
};

struct Carried {
  enum class Outcome {
    Copied,          // the former folder's files are now in the new folder
    NoFormerData,    // no former folder, or no file in it: nothing to carry
    NewFolderInUse,  // the new folder holds something already: left as it is
  };
  Outcome outcome = Outcome::NoFormerData;
  std::size_t files = 0;
  std::uint64_t bytes = 0;
  // Entries of the former folder that are neither a regular file nor a
  // folder (links, FIFOs, sockets, devices): left out, never followed or
  // opened.
  std::size_t skipped = 0;
};

// Copies the files and folders of `former` into `to` when `to` holds no file
// yet (missing, or nothing but empty folders); both absolute. The former
// folder is only read: a build that still uses it keeps working. It must be
// a folder of the effective user's own and is never reached through a link;
// inside it links are not followed and whatever is not a regular file or a
// folder is skipped without being opened. The copy is made in a folder
// beside `to` (files 0600, folders 0700, each file flushed to the disk) that
// takes its name only once it is whole, so an interrupted carry-over leaves
// no half copy and is done again at the next start. An error leaves `to` as
// it was.
common::Result<Carried> carry_over(const std::filesystem::path& former, const std::filesystem::path& to,
                                   const CarryLimits& limits = {});

}  // namespace korvane_desktop::framework::web_data
