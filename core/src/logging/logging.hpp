// Process-wide logging: one text line per event on standard output, with the
// time, the level, the module path of the event and the message.
//
//   common::logging::init();                       // once, first thing at start-up
//   common::logging::info("common::config", "[Korvane] Creating default settings.json at {}", quoted);
//
// Which events are written is decided by a filter read from KORVANE_LOG, a
// comma-separated list of directives: a level ("info") sets the level of
// every module; "module=level" sets it for that module path and the paths
// below it ("common=debug" covers "common::config"); the most specific
// directive wins. Levels: trace, debug, info, warn, error. Without the
// variable, or when its text is not such a list, the filter is
// "info,common=debug". ANSI colour is used unless NO_COLOR is set to a
// non-empty text.
#pragma once

#include <fmt/format.h>
#include <spdlog/common.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common::logging {

enum class Level { Trace, Debug, Info, Warn, Error, Off };

inline constexpr std::string_view kFilterVariable = "KORVANE_LOG";
inline constexpr std::string_view kDefaultFilter = "info,common=debug";

struct Filter {
  Level fallback = Level::Off;  // for modules no directive names
  std::vector<std::pair<std::string, Level>> modules;

  // The level from which events of `module` are written.
  Level level_for(std::string_view module) const;
};

// nullopt when the text is not a valid filter.
std::optional<Filter> parse_filter(std::string_view text);
// The filter from the environment (or the default).
Filter filter_from_env();

// Sets up logging to standard output from the environment. A second call
// changes nothing.
void init();

// Installs `sink` with `filter` as the process-wide log output. False (and
// nothing changes) when an output is installed already.
bool install(spdlog::sink_ptr sink, Filter filter);

// For tests, which set logging up more than once in one process: takes the
// installed output away for the guard's life, so that init() and install()
// work as in a process that has logged nothing yet, and puts it back when
// the guard ends. Outputs are never freed, so a thread still writing through
// one that was taken away is safe.
class ScopedFreshOutput {
 public:
  ScopedFreshOutput();
  ~ScopedFreshOutput();
  ScopedFreshOutput(const ScopedFreshOutput&) = delete;
  ScopedFreshOutput& operator=(const ScopedFreshOutput&) = delete;

 private:
  const void* saved_;
};

bool enabled(Level level, std::string_view module);
void write(Level level, std::string_view module, std::string_view message);

template <class... A>
void log(Level level, std::string_view module, fmt::format_string<A...> format, A&&... args) {
  if (enabled(level, module)) write(level, module, fmt::format(format, std::forward<A>(args)...));
}
template <class... A>
void debug(std::string_view module, fmt::format_string<A...> format, A&&... args) {
  log(Level::Debug, module, format, std::forward<A>(args)...);
}
template <class... A>
void info(std::string_view module, fmt::format_string<A...> format, A&&... args) {
  log(Level::Info, module, format, std::forward<A>(args)...);
}
template <class... A>
void warn(std::string_view module, fmt::format_string<A...> format, A&&... args) {
  log(Level::Warn, module, format, std::forward<A>(args)...);
}
template <class... A>
void error(std::string_view module, fmt::format_string<A...> format, A&&... args) {
  log(Level::Error, module, format, std::forward<A>(args)...);
}

// A path in double quotes, as log lines show paths: "\"/home/me/.korvane\"",
// with a double quote or backslash inside escaped.
std::string quoted(std::string_view path);

}  // namespace common::logging
