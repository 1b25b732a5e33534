#include "core/detached_thread.hpp"

#include <pthread.h>
#include <signal.h>

#include <memory>

#include "core/fatal.hpp"
#include "core/thread_state.hpp"

namespace kelvorine {

namespace {
__attribute__((tls_model("initial-exec"))) thread_local bool SYSTEM_THREAD = false;

void* run_body(void* arg) {
  SYSTEM_THREAD = true;
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  try {
    (*body)();
  } catch (const InternalError&) {
    // Already reported by the fatal-error hook; the thread just ends.
  }
  return nullptr;
}
}  // namespace

bool is_system_thread() { return SYSTEM_THREAD; }

bool start_detached_thread(std::function<void()> body) {
  NoTracking guard;
  auto* heap_body = new std::function<void()>(std::move(body));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // The new thread inherits the creator's signal mask. Creating it with every signal blocked keeps
  // the program's signals away from it for its whole life: a signal the program blocks on its own
  // threads (to sigwait for it, or to defer it) would otherwise be delivered here, where the
  // default action would kill the process. The creator's own mask is put back at once.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, run_body, heap_body);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete heap_body;
    return false;
  }
  return true;
}

}  // namespace kelvorine
