#include "fork/fork_handlers.hpp"

#include <pthread.h>

#include "ipc/child_command_channel.hpp"
#include "job/job_session.hpp"
#include "state_thread/send_to_state_thread.hpp"
#include "python/callstack_fingerprint.hpp"
#include "python/current_python_frames.hpp"
#include "python/thread_stack.hpp"
#include "native_thread/kernel_thread_ids.hpp"
#include "thread_state.hpp"

namespace kelvorine {

namespace {

void reset_after_fork() {
  reinitialize_THREAD_STATE();
  NoTracking guard;
  if (ThreadStack* stack = detail::CURRENT_STACK) stack->reset_after_fork();
  UPDATE_STATE.forget_after_fork();
  CHILD_COMMAND_CHANNEL.forget_after_fork();
  JOB_SESSION.forget_after_fork();  // the parent's job (and its sampling thread) is not the child's
  ALL_THREAD_FRAMES.forget_after_fork();
  LOCAL_PROCESS_FINGERPRINT_REGISTRY.forget_after_fork();
  reset_kernel_thread_ids_after_fork();
  reset_pid_after_fork();
}

}  // namespace

void register_fork_handlers() { pthread_atfork(nullptr, nullptr, reset_after_fork); }

}  // namespace kelvorine
