// Fatal internal errors (violated invariants).
//
// `fatal_error` runs the fatal-error hook once installed (suspend tracking on this thread for good,
// set PROFILING_BROKEN once and run the installer's first-break action, which schedules the removal
// of the frame hook; print through the previous handler) and then throws InternalError. Every
// Python entry point turns InternalError into the Python internal-error exception; every thread
// body catches it at its top; the allocation replacements never call anything that throws.
#pragma once

#include <stdexcept>
#include <string>

namespace kelvorine {

class InternalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One byte, set once by the fatal-error hook or by abort_profiling; read with plain accesses by
// every path that should stop working after an internal failure.
extern volatile unsigned char PROFILING_BROKEN;

[[noreturn]] void fatal_error(const std::string& message);

// `condition` false -> fatal_error("assertion failed: " + what).
inline void fatal_assert(bool condition, const char* what) {
  if (!condition) [[unlikely]]
    fatal_error(std::string("assertion failed: ") + what);
}

// What the first fatal error of the process does beyond marking it broken; supplied by the
// start-up, which knows the frame hook (this file knows no interpreter).
using FirstBreakAction = void (*)();

// Installs the hook (initialisation only). Before it is installed, fatal_error only prints.
void install_panic_hook(FirstBreakAction on_first_break);

// Sets PROFILING_BROKEN if it was clear; returns true when this call set it.
bool mark_profiling_broken();

}  // namespace kelvorine
