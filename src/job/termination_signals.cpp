#include "job/termination_signals.hpp"

#include <Python.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "core/configuration.hpp"
#include "core/fatal.hpp"
#include "process_link/child_side.hpp"
#include "job/job_lifecycle.hpp"
#include "core/logging.hpp"
#include "python/gil.hpp"
#include "python/python_error_text.hpp"
#include "core/thread_state.hpp"
#include "core/detached_thread.hpp"

// The C library's own sigaction, under its second name: the exported one is ours (interposed),
// which would put our handler back where this file means the default action.
extern "C" int __sigaction(int signo, const struct sigaction* action, struct sigaction* previous);

namespace kelvorine {

namespace {

constexpr int TERMINATION_SIGNALS[] = {SIGTERM, SIGHUP};

// The handler only records the signal and posts WAKE (both async-signal-safe); the report is
// written on the watch thread, where taking locks, allocating and waiting for the interpreter lock
// are allowed, and where a main thread stuck in a C call does not matter.
sem_t WAKE;                          // posted by the handler; waited on by the watch thread
std::atomic<int> RECEIVED{0};        // the first terminating signal; set once by the handler
// Whether a terminating signal's report is written, decided once, by whichever of the watch thread
// and the interpreter's exit hook comes first. Past the exit hook the interpreter finalises, and
// the report, which needs it, can no longer be written; but a signal that came before the exit
// hook (a wait it cut short, after which the program ran to its end) keeps its report, and the exit
// hook waits for it.
enum Decision : int { UNDECIDED = 0, REPORT = 1, NO_REPORT = 2 };
std::atomic<int> DECISION{UNDECIDED};

// True when the report is (or was already) decided for.
bool decide_for_report() {
  int expected = UNDECIDED;
  return DECISION.compare_exchange_strong(expected, REPORT) || expected == REPORT;
}
std::atomic<pid_t> WATCHING_PID{0};  // the process whose watch thread waits on WAKE
struct sigaction OUR_ACTION;         // written before WATCHING_PID is set, read-only after that
bool IN_CHILD = false;               // written before WATCHING_PID is set, read-only after that
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free,
              "the signal handler uses these");

// Ends the process by `signo` with the default action, from any thread, also from a handler.
// Async-signal-safe.
[[noreturn]] void end_by(int signo) {
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  __sigaction(signo, &default_action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signo);
  // The watch thread blocks every signal, and a handler runs with its own signal blocked.
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(signo);
  _exit(128 + signo);  // not reached: the default action of these signals ends the process
}

void on_termination_signal(int signo) {
  const int saved_errno = errno;
  // A process forked without our fork handlers (on its way to exec) has no watch thread: the
  // signal does there what it does plainly. A second terminating signal ends the process at once,
  // report or not: whoever sent it insists.
  int expected = 0;
  if (WATCHING_PID.load(std::memory_order_acquire) != getpid() || !RECEIVED.compare_exchange_strong(expected, signo)) {
    end_by(signo);
  }
  sem_post(&WAKE);
  if (IN_CHILD) {
    // A child's work needs neither the interpreter nor this thread: the thread waits here, as it
    // would be gone plainly, so that the program cannot end the child first with another status
    // (multiprocessing ends its children with os._exit). Only for about a second: this thread may
    // hold a lock that the work needs.
    for (int i = 0; i < 1000; ++i) {
      timespec step{0, 1'000'000};
      nanosleep(&step, nullptr);
    }
  }
  errno = saved_errno;
}

// Writes the job's report (a parent) or passes the queued tracking data on (a child).
void finish_before_termination() {
  NoTracking guard;
  try {
    if (CONFIGURATION->is_child()) {
      drain_child_ipc_queue();
    } else {
      finish_job();
      // A report already under way (the exit hook's) is finished too.
      wait_for_finishing_jobs();
    }
  } catch (const InternalError&) {
    // Reported by the fatal-error hook; the process still ends by its signal.
  }
}

void watch() {
  while (sem_wait(&WAKE) != 0) {
  }
  const int signo = RECEIVED.load();
  if (decide_for_report()) finish_before_termination();
  // The signal runs no exit handler: the IPC directory goes now (a parent's only).
  remove_owned_ipc_directory();
  end_by(signo);
}

// The program may get to its end while the signal's work is done (a wait that the signal cut
// short, a program that had just finished): its exit waits for the signal's end instead of ending
// the process with another status. Registered once per process image; a forked child inherits it.
void wait_for_termination_at_exit() {
  if (termination_under_way()) wait_for_termination();
}

PyObject* py_wait_for_termination_before_finalization(PyObject*, PyObject*) {
  Py_BEGIN_ALLOW_THREADS;
  wait_for_termination_before_finalization();
  Py_END_ALLOW_THREADS;
  Py_RETURN_NONE;
}

PyMethodDef WAIT_AT_EXIT = {"_kelvorine_wait_for_termination", py_wait_for_termination_before_finalization,
                            METH_NOARGS, nullptr};

bool is_ours(const struct sigaction& action) {
  return !(action.sa_flags & SA_SIGINFO) && action.sa_handler == on_termination_signal;
}

// Whether our handler stands for `signo`'s default action in this process.
bool stands_in_for_default(int signo) {
  bool termination_signal = false;
  for (int watched : TERMINATION_SIGNALS) termination_signal |= watched == signo;
  return termination_signal && WATCHING_PID.load(std::memory_order_acquire) == getpid();
}

}  // namespace

void watch_termination_signals() {
  // A forked child inherits the handlers but neither the thread nor a usable record: until the
  // new watch runs, the process id check in the handler gives signals their plain effect.
  WATCHING_PID.store(0, std::memory_order_release);
  RECEIVED.store(0);
  DECISION.store(UNDECIDED);
  if (sem_init(&WAKE, 0, 0) != 0) return;
  OUR_ACTION = {};
  OUR_ACTION.sa_handler = on_termination_signal;
  sigemptyset(&OUR_ACTION.sa_mask);
  for (int signo : TERMINATION_SIGNALS) sigaddset(&OUR_ACTION.sa_mask, signo);
  // Interrupted system calls go on as they would without a handler.
  OUR_ACTION.sa_flags = SA_RESTART;
  IN_CHILD = CONFIGURATION->is_child();
  if (!start_detached_thread(watch)) return;
  static const bool EXIT_WAIT_REGISTERED = std::atexit(wait_for_termination_at_exit) == 0;
  (void)EXIT_WAIT_REGISTERED;
  WATCHING_PID.store(getpid(), std::memory_order_release);

  for (int signo : TERMINATION_SIGNALS) {
    struct sigaction current;
    if (__sigaction(signo, nullptr, &current) != 0) continue;
    if (current.sa_handler == SIG_DFL || is_ours(current)) __sigaction(signo, &OUR_ACTION, nullptr);
  }
}

int sigaction_with_our_default(int signo, const struct sigaction* action, struct sigaction* previous) {
  if (!stands_in_for_default(signo)) return __sigaction(signo, action, previous);
  struct sigaction current;
  if (__sigaction(signo, nullptr, &current) != 0) return -1;
  const bool ours_now = is_ours(current);
  if (action != nullptr) {
    // SIG_DFL, also in the SA_SIGINFO member (the two share their storage).
    if (action->sa_handler != SIG_DFL) {
      if (__sigaction(signo, action, nullptr) != 0) return -1;
    } else if (!ours_now && __sigaction(signo, &OUR_ACTION, nullptr) != 0) {
      return -1;
    }
  }
  if (previous != nullptr) {
    *previous = current;
    if (ours_now) {
      previous->sa_handler = SIG_DFL;
      previous->sa_flags = 0;
      sigemptyset(&previous->sa_mask);
    }
  }
  return 0;
}

void wait_for_termination_before_finalization() {
  // A signal already here: its report is written (the watch thread may not have woken yet), and
  // this exit waits for the signal to end the process.
  if (termination_under_way() && decide_for_report()) wait_for_termination();
  // No signal yet: from here on one ends the process at once, without a report; unless the watch
  // thread decided for the report in between, and then this exit waits as above.
  int expected = UNDECIDED;
  if (!DECISION.compare_exchange_strong(expected, NO_REPORT) && expected == REPORT) wait_for_termination();
}

void register_termination_wait_at_exit() {
  GilGuard gil;
  PyObject* function = PyCFunction_New(&WAIT_AT_EXIT, nullptr);
  PyObject* atexit = function != nullptr ? PyImport_ImportModule("atexit") : nullptr;
  PyObject* result = atexit != nullptr ? PyObject_CallMethod(atexit, "register", "O", function) : nullptr;
  if (result == nullptr) log_error("kelvorine::job", "Failed to register the exit wait for terminating signals: " +
                                                         take_python_error_text());
  Py_XDECREF(result);
  Py_XDECREF(atexit);
  Py_XDECREF(function);
}

bool termination_under_way() {
  return RECEIVED.load() != 0 && WATCHING_PID.load(std::memory_order_acquire) == getpid();
}

void wait_for_termination() {
  for (;;) pause();
}

}  // namespace kelvorine
