#include "lib/exec_handover.hpp"

#include <cstdlib>

#include <atomic>

#include "core/configuration.hpp"
#include "job/job_lifecycle.hpp"
#include "core/logging.hpp"
#include "core/thread_state.hpp"

namespace kelvorine {

namespace {

// -1 until the root of a run has initialised.
std::atomic<int> ROOT_RUN_MODE{-1};

}  // namespace

void remember_root_run_mode(InitializationMode mode) {
  ROOT_RUN_MODE.store(static_cast<int>(mode), std::memory_order_release);
}

std::optional<InitializationMode> end_run_before_exec() {
  const int mode = ROOT_RUN_MODE.load(std::memory_order_acquire);
  // A fork of the root inherits the mode and the configuration, but not the directory.
  if (mode < 0 || !owns_ipc_directory()) return std::nullopt;
  NoTracking guard;
  log_debug("kelvorine::job", "This process execs another program: finishing the run first");
  finish_job();
  remove_owned_ipc_directory();
  unsetenv("__KELVORINE_IPC_DIRECTORY");
  unsetenv("KELVORINE_MODE");
  return static_cast<InitializationMode>(mode);
}

}  // namespace kelvorine
