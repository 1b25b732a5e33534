// Terminating signals with the default action (SIGTERM, SIGHUP): the process still ends by the
// signal, with the exit status a plain run has, but only after its job's report is written (in a
// parent) or its queued tracking data has gone to the parent (in a child).
//
// The program does not see the difference: the handler is installed at the operating-system level
// after the interpreter read the signal dispositions, so `signal.getsignal` still answers SIG_DFL;
// a handler that the program installs replaces ours; a signal the program ignores or handles
// already is left alone. Our handler stands for the default action: the interposed sigaction
// installs it where the default action is asked for (as a server does when it puts the default
// back before raising the signal at itself again) and answers SIG_DFL where it is installed.
#pragma once

#include <signal.h>

namespace kelvorine {

// Starts this process's watch (again in a forked child): the thread that does the work once a
// terminating signal came, then the handlers for the signals whose action is still the default.
// Nothing is installed when the thread cannot start.
void watch_termination_signals();

// sigaction, with our handler standing for the default action of the watched signals in the
// watching process; the C library's own everywhere else. Async-signal-safe.
int sigaction_with_our_default(int signo, const struct sigaction* action, struct sigaction* previous);

// True once a terminating signal came and its thread is ending the process.
bool termination_under_way();

// The interpreter's exit hook, once the program's exit work is done: from here on a terminating
// signal ends the process at once (the interpreter that its report needs is going). A report that a
// terminating signal started already is waited for: this blocks for good, until the signal ends the
// process. Call without the interpreter lock.
void wait_for_termination_before_finalization();

// For jobs started through the job API, which no exit hook of ours finishes: registers one with
// atexit that calls wait_for_termination_before_finalization. Requires the interpreter lock.
void register_termination_wait_at_exit();

// Blocks the calling thread for good while the terminating signal's thread ends the process (the
// program's own exit must not end it first, with another status). Call without the interpreter
// lock, and only when termination_under_way().
[[noreturn]] void wait_for_termination();

}  // namespace kelvorine
