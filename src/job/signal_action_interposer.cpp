// The interposed sigaction and signal: the default action of SIGTERM and SIGHUP is the profiler's
// handler, which writes the report before the signal ends the process (job/termination_signals).
// Both may be called from signal handlers, and are async-signal-safe.
#include <errno.h>
#include <signal.h>

#include "base/export.hpp"
#include "job/termination_signals.hpp"

extern "C" KELVORINE_EXPORT int sigaction(int signo, const struct sigaction* action, struct sigaction* previous) {
  return kelvorine::sigaction_with_our_default(signo, action, previous);
}

// The C library's signal, in its BSD form (the handler stays installed, the signal is blocked
// while it runs, interrupted calls restart), through the sigaction above.
extern "C" KELVORINE_EXPORT sighandler_t signal(int signo, sighandler_t handler) {
  if (handler == SIG_ERR || signo < 1 || signo >= NSIG) {
    errno = EINVAL;
    return SIG_ERR;
  }
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  if (sigaddset(&action.sa_mask, signo) < 0) return SIG_ERR;
  action.sa_flags = SA_RESTART;
  struct sigaction previous;
  if (kelvorine::sigaction_with_our_default(signo, &action, &previous) < 0) return SIG_ERR;
  return previous.sa_handler;
}
