#include "desktop_detection/desktop_apps.hpp"

#include "agent_detection/scan.hpp"
#include "process/output_text.hpp"
#include "resources/agents.hpp"
#include "support/record_table.hpp"
#include "support/unicode.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

namespace korvane_desktop::desktop_detection {
namespace fs = std::filesystem;
using common::Platform;
using common::runtime::Task;

namespace {

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string_view strip_char(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

std::string_view strip_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

bool directory_exists(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool regular_file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string replace_all(std::string_view text, char from, std::string_view to) {
  std::string out;
  for (char c : text) {
    if (c == from) {
      out += to;
    } else {
      out += c;
    }
  }
  return out;
}

DesktopAppEntry make_entry(std::string app_name, std::string path, std::string_view source) {
  std::string label;
  if (source == kSourceApplicationsDir) label = "macOS Applications directory";
  if (source == kSourceSpotlight) label = "macOS Spotlight";
  if (source == kSourceStartApps) label = "Windows Start Apps";
  if (source == kSourceKnownLocation) label = "Windows known location";
  return {std::move(app_name), std::move(path), std::string(source), std::move(label)};
}

}  // namespace

nlohmann::ordered_json to_json(const DesktopAppEntry& entry) {
  static const common::record::Table table{
      "DesktopAppEntry",
      common::record::required("appName", &DesktopAppEntry::app_name),
      common::record::required("path", &DesktopAppEntry::path),
      common::record::required("source", &DesktopAppEntry::source),
      common::record::required("sourceLabel", &DesktopAppEntry::source_label)};
  return table.write(entry);
}

nlohmann::ordered_json to_json(const DesktopAppDetection& detection) {
  static const common::record::Table table{
      "DesktopAppDetection",
      common::record::derived("installed", &DesktopAppDetection::installed),
      common::record::required("launchCommand", &DesktopAppDetection::launch_command),
      common::record::optional("entry", &DesktopAppDetection::entry).left_out_when_absent()};
  return table.write(detection);
}

nlohmann::ordered_json to_json(const DesktopAppDetectionFile& file) {
  static const common::record::Table table{
      "DesktopAppDetectionFile",
      common::record::required("schemaVersion", &DesktopAppDetectionFile::schema_version),
      common::record::required("platform", &DesktopAppDetectionFile::platform),
      common::record::required("scannedAtUnixMs", &DesktopAppDetectionFile::scanned_at_unix_ms),
      common::record::required("apps", &DesktopAppDetectionFile::apps)};
  return table.write(file);
}

SearchContext SearchContext::from_environment(Platform platform) {
  SearchContext context;
  context.platform = platform;
  context.home = env_value("HOME");
  context.local_app_data = env_value("LOCALAPPDATA");
  return context;
}

std::optional<std::string> desktop_app_name(std::string_view launch_command) {
  const std::string_view trimmed = common::unicode::trim(launch_command);
  std::string_view rest;
  for (std::string_view prefix : {std::string_view("open -a "), std::string_view("Start-Process ")}) {
    if (trimmed.substr(0, prefix.size()) == prefix) {
      rest = trimmed.substr(prefix.size());
      rest = common::unicode::trim(rest);
      if (rest.empty()) return std::nullopt;
      return std::string(strip_char(rest, '"'));
    }
  }
  return std::nullopt;
}

std::string macos_app_bundle_name(std::string_view app_name) {
  std::string_view name = strip_trailing_slashes(strip_char(common::unicode::trim(app_name), '"'));
  std::string out(name);
  if (!(out.size() >= 4 && out.compare(out.size() - 4, 4, ".app") == 0)) out += ".app";
  return out;
}

std::string normalize_app_path(const fs::path& path) {
  return std::string(strip_trailing_slashes(common::unicode::decode_lossy(path.native())));
}

std::vector<fs::path> macos_application_candidate_paths(std::string_view app_name, const SearchContext& context) {
  const std::string bundle = macos_app_bundle_name(app_name);
  const fs::path& root = context.system_root;
  std::vector<fs::path> out;
  out.push_back(root / "Applications" / bundle);
  if (context.home) out.push_back(fs::path(*context.home) / "Applications" / bundle);
  out.push_back(root / "Applications" / "Utilities" / bundle);
  out.push_back(root / "System" / "Applications" / bundle);
  out.push_back(root / "System" / "Applications" / "Utilities" / bundle);
  return out;
}

std::vector<fs::path> versioned_child_exe_paths(const fs::path& folder, std::string_view exe_name) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || type_ec) continue;  // links followed
    out.push_back(it->path() / exe_name);
  }
  std::stable_sort(out.begin(), out.end());
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<fs::path> windows_application_candidate_paths(std::string_view app_name, const SearchContext& context) {
  std::vector<fs::path> out;
  if (!context.local_app_data) return out;
  const fs::path base(*context.local_app_data);
  if (common::unicode::ascii_iequals(app_name, "codex")) {
    out.push_back(base / "Programs" / "Codex" / "Codex.exe");
    out.push_back(base / "OpenAI" / "Codex" / "Codex.exe");
  } else if (common::unicode::ascii_iequals(app_name, "claude")) {
    out.push_back(base / "Programs" / "Claude" / "Claude.exe");
    out.push_back(base / "Anthropic" / "Claude" / "Claude.exe");
    out.push_back(base / "Claude" / "Claude.exe");
    for (auto& p : versioned_child_exe_paths(base / "AnthropicClaude", "Claude.exe")) out.push_back(std::move(p));
  }
  return out;
}

std::string spotlight_query(std::string_view app_name) {
  const std::string operand = "'" + replace_all(macos_app_bundle_name(app_name), '\'', "\\'") + "'";
  return "kMDItemContentTypeTree == 'com.apple.application-bundle' && kMDItemFSName == " + operand;
}

std::string start_apps_script(std::string_view app_name) {
  const std::string operand = "'" + replace_all(app_name, '\'', "''") + "'";
  return "$app = Get-StartApps -Name " + operand + " | Select-Object -First 1; if ($app) { $app.AppID }";
}

Task<std::optional<std::string>> command_stdout_line(std::string program, std::vector<std::string> args,
                                                     std::optional<common::process::EnvMap> env,
                                                     std::chrono::milliseconds limit) {
  common::process::Command command(std::move(program));
  command.args(args);
  if (env) command.env(std::move(*env));
  common::process::RunOptions options;
  options.time_limit = limit;
  options.on_timeout = common::process::StopAction::Abandon;
  // A query its task gave up on is left to end by itself too.
  options.on_cancel = common::process::StopAction::Abandon;
  auto output = co_await common::process::run_async(std::move(command), std::move(options));
  if (!output || output->timed_out || !output->status.success()) co_return std::nullopt;
  co_return common::process::first_output_line(output->stdout_text);
}

Task<std::optional<DesktopAppEntry>> macos_application_entry(std::string app_name, SearchContext context) {
  for (const fs::path& candidate : macos_application_candidate_paths(app_name, context)) {
    if (directory_exists(candidate)) {
      co_return make_entry(app_name, normalize_app_path(candidate), kSourceApplicationsDir);
    }
  }
  std::vector<std::string> args{spotlight_query(app_name)};
  std::optional<std::string> line =
      co_await command_stdout_line("mdfind", std::move(args), context.env, context.query_limit);
  if (!line || line->size() < 4 || line->compare(line->size() - 4, 4, ".app") != 0) co_return std::nullopt;
  co_return make_entry(app_name, std::string(strip_trailing_slashes(*line)), kSourceSpotlight);
}

Task<std::optional<std::string>> windows_start_app_id(std::string app_name, SearchContext context) {
  std::vector<std::string> args{"-NoProfile", "-Command", start_apps_script(app_name)};
  auto line = co_await command_stdout_line("powershell.exe", std::move(args), context.env, context.query_limit);
  co_return line;
}

Task<std::optional<DesktopAppEntry>> windows_application_entry(std::string app_name, SearchContext context) {
  std::optional<std::string> app_id = co_await windows_start_app_id(app_name, context);
  if (app_id) co_return make_entry(app_name, std::move(*app_id), kSourceStartApps);
  for (const fs::path& candidate : windows_application_candidate_paths(app_name, context)) {
    if (regular_file_exists(candidate)) {
      co_return make_entry(app_name, common::unicode::decode_lossy(candidate.native()), kSourceKnownLocation);
    }
  }
  co_return std::nullopt;
}

Task<std::optional<DesktopAppEntry>> desktop_app_entry(std::string app_name, SearchContext context) {
  switch (context.platform) {
    case Platform::MacOS: {
      auto entry = co_await macos_application_entry(std::move(app_name), std::move(context));
      co_return entry;
    }
    case Platform::Windows: {
      auto entry = co_await windows_application_entry(std::move(app_name), std::move(context));
      co_return entry;
    }
    case Platform::Linux:
      break;
  }
  co_return std::nullopt;
}

Task<DesktopAppDetectionFile> scan_desktop_apps(SearchContext context) {
  DesktopAppDetectionFile file;
  file.platform = std::string(common::platform_name(context.platform));
  for (const common::resources::AgentDef& agent : common::resources::AGENTS) {
    if (!agent.direct_only || !agent.supports_current_platform(context.platform)) continue;
    DesktopAppDetection detection;
    detection.launch_command = agent.pty_command_for_current_platform(context.platform);
    if (auto name = desktop_app_name(detection.launch_command)) {
      detection.entry = co_await desktop_app_entry(std::move(*name), context);
    }
    file.apps[agent.id] = std::move(detection);
  }
  file.scanned_at_unix_ms = common::agent_detection::now_unix_ms();
  co_return file;
}

}  // namespace korvane_desktop::desktop_detection
