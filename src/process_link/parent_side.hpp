// The parent's manager of child connections (CHILD_PROCESS_MANAGER) and its start-up: binding
// memory.sock in the IPC directory and starting the parent IPC thread.
#pragma once

#include <atomic>
#include <string>

#include "base/error.hpp"
#include "ipc/child_process_manager.hpp"
#include "process_link/get_current_process_callstacks.hpp"
#include "process_link/tracking_command_codec.hpp"

namespace kelvorine {

using ChildProcessManager = ipc::ChildProcessManager<TrackingCommandEnum, GetCurrentProcessCallstacks>;

// Set once by a parent's initialisation, never destroyed. A forked child inherits the pointer,
// but nothing in a child consults it (no job, so no sampler, runs there).
extern std::atomic<ChildProcessManager*> CHILD_PROCESS_MANAGER;

// Binds the listening socket in `ipc_directory`, creates the manager and starts the parent IPC
// thread, which forwards children's tracking commands to the memory state thread.
Status start_parent_ipc(const std::string& ipc_directory);

}  // namespace kelvorine
