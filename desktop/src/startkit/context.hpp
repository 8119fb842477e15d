// Everything a scan or an install run takes from its surroundings, in one
// value: the manifest text, the platform, the folders (the resource folder
// and the work directory) and the services. The commands use
// system_context(); tests build their own, with folders of their own.
#pragma once

#include "startkit/paths.hpp"
#include "startkit/services.hpp"
#include "support/platform.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace korvane_desktop::startkit {

struct StartkitContext {
  std::string manifest_text;
  common::Platform platform = common::build_platform();
  StartkitPaths paths;
  std::shared_ptr<StartkitServices> services;
  // How often at most one item's running lines reach the page during an
  // install (zero: every line as it comes).
  std::chrono::milliseconds progress_interval{50};

  std::string_view platform_name() const { return common::platform_name(platform); }
};

// The built-in manifest, the build's platform, startkit_root(), the user's
// startkit_work_dir() and system_services().
StartkitContext system_context();

}  // namespace korvane_desktop::startkit
