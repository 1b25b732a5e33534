// The process logger, configured from KELVORINE_LOG (filter directives such as
// "info,kelvorine::job=debug") and KELVORINE_LOG_STYLE (auto, always, never). Default level:
// warning for every target. Records carry UTC timestamps with microseconds and their target.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvorine {

enum class LogLevel { Trace = 0, Debug, Info, Warn, Error, Off };

// Parsed filter directives: a default level and per-target levels (longest prefix wins).
struct LogFilter {
  LogLevel default_level = LogLevel::Warn;
  std::vector<std::pair<std::string, LogLevel>> targets;

  static LogFilter parse(std::string_view directives);
  LogLevel level_for(std::string_view target) const;
};

// Builds and installs the logger; a second installation is a fatal internal error.
void init_logging();

bool log_enabled(LogLevel level, std::string_view target);
void log_message(LogLevel level, std::string_view target, std::string_view message);

inline void log_error(std::string_view target, std::string_view message) {
  log_message(LogLevel::Error, target, message);
}
inline void log_warn(std::string_view target, std::string_view message) {
  log_message(LogLevel::Warn, target, message);
}
inline void log_info(std::string_view target, std::string_view message) {
  log_message(LogLevel::Info, target, message);
}
inline void log_debug(std::string_view target, std::string_view message) {
  log_message(LogLevel::Debug, target, message);
}

}  // namespace kelvorine
