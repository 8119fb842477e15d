#include "logging/logging.hpp"

#include "support/unicode.hpp"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace common::logging {

namespace {

struct Output {
  std::shared_ptr<spdlog::logger> logger;
  Filter filter;
};

std::mutex install_mutex;
// Set once (tests may take it away for a while, see ScopedFreshOutput) and
// never freed: events may be written from any thread up to the very end of
// the process.
std::atomic<const Output*> output{nullptr};
// Outputs a ScopedFreshOutput took away: kept (the list too is never
// destroyed), since a thread may still be writing through one.
std::vector<const Output*>* const retired = new std::vector<const Output*>();

std::optional<Level> parse_level(std::string_view text) {
  std::string lower = unicode::ascii_lower(text);
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn") return Level::Warn;
  if (lower == "error") return Level::Error;
  return std::nullopt;
}

bool valid_module_path(std::string_view path) {
  if (path.empty()) return false;
  std::size_t start = 0;
  while (true) {
    auto sep = path.find("::", start);
    std::string_view part = path.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    if (part.empty()) return false;
    for (char c : part) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
      if (!ok) return false;
    }
    if (sep == std::string_view::npos) return true;
    start = sep + 2;
  }
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Off: return spdlog::level::off;
  }
  return spdlog::level::off;
}

}  // namespace

Level Filter::level_for(std::string_view module) const {
  Level level = fallback;
  std::size_t best = 0;
  bool found = false;
  for (const auto& [path, lvl] : modules) {
    bool covers = module == path || (module.size() > path.size() && module.substr(0, path.size()) == path &&
                                     module.substr(path.size(), 2) == "::");
    if (covers && (!found || path.size() >= best)) {
      level = lvl;
      best = path.size();
      found = true;
    }
  }
  return level;
}

std::optional<Filter> parse_filter(std::string_view text) {
  Filter filter;
  std::size_t start = 0;
  bool any = false;
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    std::string_view item = unicode::trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                               : comma - start));
    if (!item.empty()) {
      auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(item);
        if (!level) return std::nullopt;
        filter.fallback = *level;
      } else {
        std::string_view module = unicode::trim(item.substr(0, eq));
        auto level = parse_level(unicode::trim(item.substr(eq + 1)));
        if (!level || !valid_module_path(module)) return std::nullopt;
        filter.modules.emplace_back(std::string(module), *level);
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (!any) return std::nullopt;
  return filter;
}

Filter filter_from_env() {
  if (const char* v = std::getenv(std::string(kFilterVariable).c_str())) {
    if (auto f = parse_filter(v)) return *f;
  }
  return *parse_filter(kDefaultFilter);
}

bool install(spdlog::sink_ptr sink, Filter filter) {
  std::lock_guard lock(install_mutex);
  if (output.load() != nullptr) return false;
  auto logger = std::make_shared<spdlog::logger>("korvane", std::move(sink));
  logger->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %v",
                                                                     spdlog::pattern_time_type::utc));
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  output.store(new Output{std::move(logger), std::move(filter)});
  return true;
}

ScopedFreshOutput::ScopedFreshOutput() {
  std::lock_guard lock(install_mutex);
  saved_ = output.exchange(nullptr);
}

ScopedFreshOutput::~ScopedFreshOutput() {
  std::lock_guard lock(install_mutex);
  if (const Output* current = output.exchange(static_cast<const Output*>(saved_))) retired->push_back(current);
}

void init() {
  const char* no_color = std::getenv("NO_COLOR");
  bool colour = no_color == nullptr || *no_color == '\0';
  auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(colour ? spdlog::color_mode::always
                                                                           : spdlog::color_mode::never);
  (void)install(std::move(sink), filter_from_env());
}

bool enabled(Level level, std::string_view module) {
  const Output* out = output.load();
  if (out == nullptr || level == Level::Off) return false;
  Level threshold = out->filter.level_for(module);
  return threshold != Level::Off && level >= threshold;
}

void write(Level level, std::string_view module, std::string_view message) {
  const Output* out = output.load();
  if (out == nullptr) return;
  out->logger->log(to_spdlog(level), "{}: {}", module, message);
}

std::string quoted(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace common::logging
