#include "fork/fork_handlers.hpp"

#include <Python.h>
#include <pthread.h>

#include <string>
#include <utility>

#include "core/configuration.hpp"
#include "core/fatal.hpp"
#include "core/frame_chain.hpp"
#include "state_thread/child_command_channel.hpp"
#include "job/job_lifecycle.hpp"
#include "process_link/child_side.hpp"
#include "state_thread/send_to_state_thread.hpp"
#include "core/logging.hpp"
#include "core/kernel_thread_ids.hpp"
#include "python/callstack_fingerprint.hpp"
#include "core/current_python_frames.hpp"
#include "python/code_object_function_id.hpp"
#include "python/gil.hpp"
#include "python/python_error_text.hpp"
#include "core/thread_stack.hpp"
#include "core/thread_library.hpp"
#include "core/thread_state.hpp"
#include "core/reservation_table.hpp"
#include "state_thread/resident_measurer.hpp"

namespace kelvorine {

namespace {

// True only between the before-fork hook and the fork handlers of one fork, on the forking thread.
// Written only by its own thread.
thread_local bool FORK_WITHOUT_EXECVE = false;

// Set once by register_fork_handlers, before the handlers can run; a forked child inherits it.
ReinitializeChild REINITIALIZE_CHILD = nullptr;

const char* const REGISTER_SNIPPET =
    "\nimport os\nimport sys\ndef __handler():\n    from kelvorine.api import _load_module\n    module =  "
    "_load_module(\"_kelvorine_fork\")\n    os.register_at_fork(before=module.before_fork_without_execve)\n"
    "__handler()\n";

void after_fork_in_parent_process() { FORK_WITHOUT_EXECVE = false; }

// Runs in the new child, on the thread that forked (the only thread there), before fork() returns.
void reset_after_fork() {
  if (!std::exchange(FORK_WITHOUT_EXECVE, false)) return;
  reinitialize_THREAD_STATE();
  {
    NoTracking guard;
    if (ThreadStack* stack = detail::CURRENT_STACK) stack->reset_after_fork();
    reset_current_thread_library();
    reset_pid_after_fork();
    UPDATE_STATE.forget_after_fork();
    reset_thread_libraries_after_fork();
    reset_kernel_thread_ids_after_fork();  // this thread gets in again (new kernel id) in initialize()
    reset_reservations_after_fork();  // the parent's reservations are not in this child's books
    reset_measuring_after_fork();
    LOCAL_PROCESS_FINGERPRINT_REGISTRY.forget_after_fork();
    forget_code_object_registrations_after_fork();
    forget_uncached_functions_after_fork();
    ALL_THREAD_FRAMES.forget_after_fork();
    // The child is a child of the run whatever the program did to its environment since.
    Configuration* inherited = CONFIGURATION.get_if_created();
    if (inherited != nullptr) {
      CONFIGURATION.replace_after_fork(inherited->for_forked_child());
    } else {
      CONFIGURATION.forget_after_fork();
    }
    CHILD_COMMAND_CHANNEL.forget_after_fork();
    // Not leaked but closed: the forking process's connection, whose end the parent takes as
    // that process's end, must not stay open for as long as this child runs.
    close_inherited_parent_connection();
    JOB_SLOT.forget_after_fork();  // the parent's job (and its sampling thread) is not the child's
  }
  std::string failure;
  try {
    Status status = REINITIALIZE_CHILD();
    if (!status) failure = status.error().chain();
  } catch (const InternalError& error) {
    failure = std::string("InternalError: ") + error.what();
  }
  if (!failure.empty()) log_error("kelvorine::fork", "Error reinitializing Kelvorine in subprocess: " + failure);
}

}  // namespace

void before_fork_without_execve() { FORK_WITHOUT_EXECVE = true; }

void register_fork_handlers(ReinitializeChild reinitialize_child) {
  REINITIALIZE_CHILD = reinitialize_child;
  {
    GilGuard gil;
    PyObject* main_module = PyImport_AddModule("__main__");  // borrowed
    PyObject* globals = main_module != nullptr ? PyModule_GetDict(main_module) : nullptr;
    PyObject* result = globals != nullptr ? PyRun_String(REGISTER_SNIPPET, Py_file_input, globals, globals) : nullptr;
    if (result == nullptr) {
      std::string text = take_python_error_text();
      fatal_error("Failed to register the before-fork hook: " + text);
    }
    Py_DECREF(result);
  }
  (void)pthread_atfork(nullptr, after_fork_in_parent_process, reset_after_fork);
}

}  // namespace kelvorine
