#include "core/fatal.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "core/thread_state.hpp"

namespace kelvorine {

volatile unsigned char PROFILING_BROKEN = 0;

namespace {
// Set once by install_panic_hook (installed = not null); read by every fatal error.
std::atomic<FirstBreakAction> PANIC_HOOK{nullptr};

// What a fatal error prints when no one else handles it (the "previous handler").
void print_fatal(const std::string& message) {
  std::fprintf(stderr, "=kelvorine= internal error (thread %ld): %s\n", static_cast<long>(gettid()),
               message.c_str());
  std::fflush(stderr);
}
}  // namespace

bool mark_profiling_broken() {
  if (PROFILING_BROKEN) return false;
  PROFILING_BROKEN = 1;
  return true;
}

void install_panic_hook(FirstBreakAction on_first_break) { PANIC_HOOK.store(on_first_break); }

void fatal_error(const std::string& message) {
  if (FirstBreakAction on_first_break = PANIC_HOOK.load()) {
    no_tracking_enter();  // never released: this thread stops tracking for good
    if (mark_profiling_broken()) on_first_break();
  }
  print_fatal(message);
  throw InternalError(message);
}

}  // namespace kelvorine
