#include "core/fatal.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "python/default_eval.hpp"
#include "core/thread_state.hpp"

namespace kelvorine {

volatile unsigned char PROFILING_BROKEN = 0;

namespace {
// Set once by install_panic_hook; read by every fatal error.
std::atomic<bool> PANIC_HOOK_INSTALLED{false};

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

void install_panic_hook() { PANIC_HOOK_INSTALLED.store(true); }

void fatal_error(const std::string& message) {
  if (PANIC_HOOK_INSTALLED.load()) {
    no_tracking_enter();  // never released: this thread stops tracking for good
    if (mark_profiling_broken()) schedule_reinstall_default_eval_function();
  }
  print_fatal(message);
  throw InternalError(message);
}

}  // namespace kelvorine
