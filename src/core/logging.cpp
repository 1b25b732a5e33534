/*
 * The process logger. init_logging reads KELVORINE_LOG into a LogFilter and KELVORINE_LOG_STYLE
 * into a colour mode. It then builds an spdlog stderr sink and publishes the filter and sink once
 * through the atomic LOGGER pointer. log_enabled and log_message read that pointer without a lock,
 * and drop every message before init_logging has run. Levels are decided here for each target, so
 * the spdlog logger itself is set to pass every level.
 */
#include "core/logging.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdlib>
#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>

#include "core/fatal.hpp"
#include "core/thread_state.hpp"

namespace kelvorine {

namespace {

struct Logger {
  LogFilter filter;
  std::shared_ptr<spdlog::logger> sink;
};

// Written once by init_logging (never freed, so logging from late threads at exit stays safe).
std::atomic<Logger*> LOGGER{nullptr};

std::optional<LogLevel> parse_level(std::string_view s) {
  struct Name {
    std::string_view name;
    LogLevel level;
  };
  static constexpr Name names[] = {{"trace", LogLevel::Trace}, {"debug", LogLevel::Debug},
                                   {"info", LogLevel::Info},   {"warn", LogLevel::Warn},
                                   {"warning", LogLevel::Warn}, {"error", LogLevel::Error},
                                   {"off", LogLevel::Off}};
  for (const Name& n : names) {
    // Only the input is lowered before comparing, so "WARN" and "Warning" match, but the names in
    // the table must stay lower-case.
    if (s.size() == n.name.size() &&
        std::equal(s.begin(), s.end(), n.name.begin(), [](char a, char b) { return std::tolower(a) == b; }))
      return n.level;
  }
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

spdlog::level::level_enum to_spdlog(LogLevel l) {
  switch (l) {
    case LogLevel::Trace: return spdlog::level::trace;
    case LogLevel::Debug: return spdlog::level::debug;
    case LogLevel::Info: return spdlog::level::info;
    case LogLevel::Warn: return spdlog::level::warn;
    case LogLevel::Error: return spdlog::level::err;
    case LogLevel::Off: return spdlog::level::off;
  }
  // Reached only for a value outside the enumerators.
  return spdlog::level::off;
}

}  // namespace

LogFilter LogFilter::parse(std::string_view directives) {
  LogFilter f;
  while (!directives.empty()) {
    size_t comma = directives.find(',');
    std::string_view item = trim(directives.substr(0, comma));
    // With no comma left, the whole remainder was this item and the loop ends after it.
    directives = comma == std::string_view::npos ? std::string_view() : directives.substr(comma + 1);
    if (item.empty()) continue;
    size_t eq = item.find('=');
    // Example: "info, kelvorine::job = debug ,,bogus=loud,net" gives default Info and the targets
    // ("kelvorine::job", Debug) and ("net", Trace). The empty item is skipped and "bogus=loud" is
    // dropped.
    if (eq == std::string_view::npos) {
      // A bare level sets the default; a bare target enables everything for it.
      if (auto level = parse_level(item)) f.default_level = *level;
      else f.targets.emplace_back(std::string(item), LogLevel::Trace);
      continue;
    }
    auto level = parse_level(trim(item.substr(eq + 1)));
    if (!level) continue;  // unknown level names are ignored, as are malformed directives
    f.targets.emplace_back(std::string(trim(item.substr(0, eq))), *level);
  }
  return f;
}

LogLevel LogFilter::level_for(std::string_view target) const {
  LogLevel best = default_level;
  size_t best_len = 0;
  bool found = false;
  for (const auto& [prefix, level] : targets) {
    if (target.substr(0, prefix.size()) != prefix) continue;
    // Matching is by plain string prefix, so "a" also covers "ab". The >= lets a later directive
    // of equal length replace an earlier one. With a=Info, a::b=Debug, a::b=Error, the target
    // "a::b::c" gets Error and "a::x" gets Info.
    if (!found || prefix.size() >= best_len) {
      best = level;
      best_len = prefix.size();
      found = true;
    }
  }
  return best;
}

void init_logging() {
  NoTracking guard;
  // This cheap early check avoids building a logger. The compare-exchange below still catches two
  // threads that both pass it.
  if (LOGGER.load() != nullptr) fatal_error("Failed to initialize logging: a logger is already installed");
  const char* directives = std::getenv("KELVORINE_LOG");
  const char* style = std::getenv("KELVORINE_LOG_STYLE");
  spdlog::color_mode mode = spdlog::color_mode::automatic;
  if (style != nullptr && std::string_view(style) == "always") mode = spdlog::color_mode::always;
  if (style != nullptr && std::string_view(style) == "never") mode = spdlog::color_mode::never;

  auto* logger = new Logger();
  logger->filter = LogFilter::parse(directives ? directives : "");
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
  logger->sink = std::make_shared<spdlog::logger>("kelvorine", sink);
  logger->sink->set_pattern("[%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %v", spdlog::pattern_time_type::utc);
  logger->sink->set_level(spdlog::level::trace);
  Logger* expected = nullptr;
  if (!LOGGER.compare_exchange_strong(expected, logger)) {
    delete logger;
    fatal_error("Failed to initialize logging: a logger is already installed");
  }
}

bool log_enabled(LogLevel level, std::string_view target) {
  Logger* logger = LOGGER.load(std::memory_order_acquire);
  // Off as a message level is never logged. The comparison follows the enum order Trace < Debug <
  // Info < Warn < Error < Off, so a target filtered at Off rejects every level.
  return logger != nullptr && level != LogLevel::Off && level >= logger->filter.level_for(target);
}

void log_message(LogLevel level, std::string_view target, std::string_view message) {
  if (!log_enabled(level, target)) return;
  NoTracking guard;
  try {
    // The text reads "target] message", which closes the bracket opened in the pattern set by
    // init_logging.
    LOGGER.load()->sink->log(to_spdlog(level), "{}] {}", target, message);
  } catch (...) {
    // Logging never takes the program down.
  }
}

}  // namespace kelvorine
