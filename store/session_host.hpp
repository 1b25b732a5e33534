// What a report-service session needs from the program that hosts it: a way to start its
// background threads and a place for its log lines. The extension passes its own thread starter
// and logger; the defaults serve a plain program.
#pragma once

#include <functional>
#include <string_view>

namespace kelvorine {

enum class StoreLogLevel { Debug, Error };

// Log target of the session's lines in the host's logger.
inline constexpr std::string_view STORE_LOG_TARGET = "kelvorine::store";

using StoreLogger = std::function<void(StoreLogLevel, std::string_view message)>;

// Starts `body` on a new detached thread; false when the thread could not be created.
using ThreadStarter = std::function<bool(std::function<void()> body)>;

// A detached thread that blocks every signal for its whole life, so signals meant for the program
// are never delivered to it. The signal mask is inherited from the creating thread: it is blocked
// in the caller around the creation and restored afterwards. Exceptions that escape `body` end
// the thread quietly.
bool start_background_thread(std::function<void()> body);

// Error lines to standard error; debug lines are dropped.
void log_errors_to_stderr(StoreLogLevel level, std::string_view message);

struct SessionHost {
  ThreadStarter start_thread = start_background_thread;
  StoreLogger log = log_errors_to_stderr;
};

}  // namespace kelvorine
