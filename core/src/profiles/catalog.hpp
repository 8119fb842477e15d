// Model-profile records shared with the preferences file.
#pragma once

namespace common::profiles::catalog {

// What content a model accepts besides text.
struct ContentCapabilities {
  bool image_input = false;
  bool file_input = false;
  friend bool operator==(const ContentCapabilities&, const ContentCapabilities&) = default;
};

}  // namespace common::profiles::catalog
