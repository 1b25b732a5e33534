#include "lib/initialize.hpp"

#include <Python.h>

#include <cstdlib>

#include "core/configuration.hpp"
#include "core/fatal.hpp"
#include "fork/fork_handlers.hpp"
#include "job/job_lifecycle.hpp"
#include "job/job_report.hpp"
#include "job/termination_signals.hpp"
#include "process_link/child_side.hpp"
#include "state_thread/child_command_channel.hpp"
#include "process_link/parent_side.hpp"
#include "interposition/thread_start_interposer.hpp"
#include "python/python_version.hpp"
#include "core/logging.hpp"
#include "lib/exec_handover.hpp"
#include "core/performance_tracker.hpp"
#include "state_thread/resident_measurer.hpp"
#include "core/kernel_thread_ids.hpp"
#include "state_thread/send_to_state_thread.hpp"
#include "state_thread/state_thread.hpp"
#include "python/default_eval.hpp"
#include "python/eval_hook.hpp"
#include "ipc/descriptor.hpp"
#include "native/native.h"
#include "python/gil.hpp"
#include "python/python_error_text.hpp"
#include "python/python_snippet.hpp"
#include "core/thread_state.hpp"

namespace kelvorine {

namespace {

// The extension's compiled code and its C helpers both target 3.11; refuse any other interpreter
// before the frame hook, which reads 3.11's internal structures, is installed.
void startup_environment_check() {
  long major = 0, minor = 0;
  {
    GilGuard gil;
    PyObject* info = PySys_GetObject("version_info");  // borrowed
    if (info != nullptr && PyTuple_Check(info) && PyTuple_GET_SIZE(info) >= 2) {
      major = PyLong_AsLong(PyTuple_GET_ITEM(info, 0));
      minor = PyLong_AsLong(PyTuple_GET_ITEM(info, 1));
    }
    PyErr_Clear();
  }
  if (major != 3 || minor != 11) {
    fatal_error("Startup check failed: the extension's compiled code targets Python 3.11, but it is running in Python " +
                std::to_string(major) + "." + std::to_string(minor) + ". Please file a bug!");
  }
  if (c_code_check_python_version(3, 11) != 1) {
    fatal_error("Startup check failed: the extension's helper code was compiled against a different version of "
                "Python than the one running. Please file a bug!");
  }
}

// Finishes the job when the interpreter exits.
void register_exit_hook() {
  static constexpr const char* SNIPPET = "\nimport atexit\nfrom kelvorine.api import _finish_job\natexit.register(_finish_job)\n";
  GilGuard gil;
  PyObject* main_module = PyImport_AddModule("__main__");  // borrowed
  PyObject* globals = main_module != nullptr ? PyModule_GetDict(main_module) : nullptr;  // borrowed
  PyObject* result = globals != nullptr ? run_python_snippet(SNIPPET, globals, globals) : nullptr;
  if (result == nullptr) {
    std::string error = take_python_error_text();
    fatal_error("Failed to register the exit hook that finishes the job: " + error);
  }
  Py_DECREF(result);
}

}  // namespace

Status initialize(InitializationMode mode) {
  const bool after_fork = mode == InitializationMode::ChildProcessPostFork;

  // 1. Enrol this thread, but never record what initialisation itself allocates.
  start_tracking_thread();
  NoTracking guard;

  // The sampler lists threads by kernel id and names them by pthread_t through this map. The
  // initialising thread may already have a frame stack (after a fork it keeps the one it had in
  // the parent), so it is not recorded through that stack's creation; and after a fork its kernel
  // id is a new one, the map a new, empty one. Without this entry its samples have no status.
  record_current_kernel_thread_id();

  // The connections between a run's processes live at high descriptor numbers. Growing the
  // descriptor table for them now, before the first thread of ours starts, costs nothing; once
  // the process has several threads it would wait milliseconds for the kernel (see ipc/).
  if (!after_fork) ipc::reserve_private_descriptors();

  if (!after_fork) {
    init_logging();
    install_panic_hook(schedule_reinstall_default_eval_function);
    set_job_reporter(report_job);
  }

  Configuration& config = CONFIGURATION.get();
  if (after_fork) fatal_assert(config.is_child(), "a forked child must load a child configuration");

  // Programs started from here on must not inherit the preload.
  unsetenv("LD_PRELOAD");
  unsetenv("DYLD_INSERT_LIBRARIES");

  // A child forwards its commands to the parent through the channel its configuration made; a
  // parent starts the memory state thread.
  UPDATE_STATE->start_thread();
  install_state_thread_registrations();

  startup_environment_check();
  REAL_PTHREAD_CREATE();
  PYTHON_VERSION();

  {
    GilGuard gil;
    install_frame_tracking(!config.frame_hook);
  }

  // Reserved mappings are measured at the sampling pace, on the sampling thread.
  set_after_tick_action(measure_reservations);

  // A forked child inherits the handlers.
  if (!after_fork) register_fork_handlers([] { return initialize(InitializationMode::ChildProcessPostFork); });

  if (ChildProcess* child = config.child()) {
    // Everything this process tracks goes to the root parent through the child IPC thread.
    ChildCommandChannel& channel = CHILD_COMMAND_CHANNEL.get();
    if (!start_child_ipc_thread(child->ipc_directory, channel.receiver, channel.ipc_flag,
                                channel.forwarded_at)) {
      fatal_error("Failed to start the child IPC thread");
    }
    register_shutdown_hook();
  } else if (CHILD_PROCESS_MANAGER.load(std::memory_order_acquire) == nullptr) {
    Status listening = start_parent_ipc(config.parent()->ipc_directory);
    if (!listening) fatal_error(listening.error().chain());
    remember_root_run_mode(mode);
  }

  // SIGTERM and SIGHUP end the process only once its report is written (or, in a child, its data
  // sent on).
  watch_termination_signals();

  // Single-job mode: the job runs from here to the interpreter's exit. The exit hook is registered
  // first, so that it is in place even when the job cannot start.
  if (mode == InitializationMode::ParentProcessSingleJob && !config.is_child()) {
    register_exit_hook();
    const ParentProcess& parent = std::get<ParentProcess>(config.mode);
    if (Status started = start_job(parent.job_id, parent.output_path); !started) return started;
  }

  return ok_status();
}

}  // namespace kelvorine
