/*
 * Builds the context the commands run with from the built-in manifest, the build's platform, the
 * standard folders and the system services, keeping the default progress interval.
 */
#include "startkit/context.hpp"

#include "startkit/manifest.hpp"

namespace korvane_desktop::startkit {

StartkitContext system_context() {
  StartkitContext context;
  context.manifest_text = std::string(builtin_manifest_text());
  context.platform = common::build_platform();
  context.paths = StartkitPaths::make(startkit_root(), startkit_work_dir());
  context.services = system_services();
  return context;
}

}  // namespace korvane_desktop::startkit
