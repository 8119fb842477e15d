// Finds the agents' desktop apps on this computer. The search only looks: it
// tests folders, asks Spotlight (macOS) or the Start menu (Windows), and
// never starts, installs or changes an app.
//
//   SearchContext ctx = SearchContext::from_environment();
//   DesktopAppDetectionFile file = co_await scan_desktop_apps(ctx);
//   std::string json = common::record::dump(to_json(file));
//
// Every platform branch is chosen by `SearchContext::platform`, so the macOS
// and Windows searches run anywhere against temporary folders and fake tools.
#pragma once

#include "process/command.hpp"
#include "runtime/task.hpp"
#include "support/platform.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane_desktop::desktop_detection {

inline constexpr std::string_view kSourceApplicationsDir = "macos_applications_dir";
inline constexpr std::string_view kSourceSpotlight = "macos_spotlight";
inline constexpr std::string_view kSourceStartApps = "windows_start_apps";
inline constexpr std::string_view kSourceKnownLocation = "windows_known_location";

// One found app.
struct DesktopAppEntry {
  std::string app_name;      // from the launch command ("Claude")
  std::string path;          // bundle folder, Spotlight's path, AppID or executable
  std::string source;        // one of the kSource* values
  std::string source_label;  // its English label
};

// One agent. The app counts as installed exactly when `entry` is present.
struct DesktopAppDetection {
  std::string launch_command;
  std::optional<DesktopAppEntry> entry;

  bool installed() const { return entry.has_value(); }
};

// One whole scan.
struct DesktopAppDetectionFile {
  std::uint32_t schema_version = 1;
  std::string platform;
  std::uint64_t scanned_at_unix_ms = 0;
  std::map<std::string, DesktopAppDetection> apps;  // ascending byte order of the id
};

// {"appName","path","source","sourceLabel"}
nlohmann::ordered_json to_json(const DesktopAppEntry& entry);
// {"installed","launchCommand"[,"entry"]}
nlohmann::ordered_json to_json(const DesktopAppDetection& detection);
// {"schemaVersion","platform","scannedAtUnixMs","apps"}
nlohmann::ordered_json to_json(const DesktopAppDetectionFile& file);

// What a search reads of the machine.
struct SearchContext {
  common::Platform platform = common::build_platform();
  std::optional<std::string> home;            // HOME (the user's own Applications folder)
  std::optional<std::string> local_app_data;  // LOCALAPPDATA (Windows known locations)
  // Where /Applications and /System lie; "/" except in tests.
  std::filesystem::path system_root = "/";
  // The environment of the query tools; the program's own when unset.
  std::optional<common::process::EnvMap> env;
  // How long a query tool may take before it is abandoned.
  std::chrono::milliseconds query_limit{std::chrono::seconds(6)};

  // The platform given, HOME and LOCALAPPDATA from the program's environment.
  static SearchContext from_environment(common::Platform platform = common::build_platform());
};

// Every desktop app of the catalog that supports the context's platform, one
// after another. Never fails.
common::runtime::Task<DesktopAppDetectionFile> scan_desktop_apps(SearchContext context);

// The platform's search (none on a platform without one).
common::runtime::Task<std::optional<DesktopAppEntry>> desktop_app_entry(std::string app_name, SearchContext context);
// Applications folders, then Spotlight.
common::runtime::Task<std::optional<DesktopAppEntry>> macos_application_entry(std::string app_name,
                                                                               SearchContext context);
// The Start menu, then the known install locations.
common::runtime::Task<std::optional<DesktopAppEntry>> windows_application_entry(std::string app_name,
                                                                                 SearchContext context);
// The AppID of the first Start-menu app of that name.
common::runtime::Task<std::optional<std::string>> windows_start_app_id(std::string app_name, SearchContext context);

// Runs a program (looked up on PATH, no shell) and answers the first
// non-blank line of its standard output, trimmed, when it exits with success
// within the limit. A program past the limit is abandoned: not signalled, but
// reaped when it ends.
common::runtime::Task<std::optional<std::string>> command_stdout_line(
    std::string program, std::vector<std::string> args,
    std::optional<common::process::EnvMap> env = std::nullopt,
    std::chrono::milliseconds limit = std::chrono::seconds(6));

// The app name a launch command opens: "open -a Claude" (the macOS form) and
// "Start-Process Claude" (the Windows form) give "Claude". The prefix is
// exact (case and single spaces); surrounding double quotes are dropped.
std::optional<std::string> desktop_app_name(std::string_view launch_command);
// "Claude" gives "Claude.app"; a name already ending in ".app" is kept.
std::string macos_app_bundle_name(std::string_view app_name);
// The path as text (invalid UTF-8 replaced), trailing "/" removed.
std::string normalize_app_path(const std::filesystem::path& path);
// The folders to test, in order.
std::vector<std::filesystem::path> macos_application_candidate_paths(std::string_view app_name,
                                                                     const SearchContext& context);
std::vector<std::filesystem::path> windows_application_candidate_paths(std::string_view app_name,
                                                                       const SearchContext& context);
// The sub-folders of `folder` joined with `exe_name`, greatest name first.
std::vector<std::filesystem::path> versioned_child_exe_paths(const std::filesystem::path& folder,
                                                             std::string_view exe_name);

// The Spotlight query and the PowerShell script for an app name.
std::string spotlight_query(std::string_view app_name);
std::string start_apps_script(std::string_view app_name);

}  // namespace korvane_desktop::desktop_detection
