#pragma once

#include "base/error.hpp"

namespace kelvorine {

// Starts the profiler again in a forked child, as a child of the root parent; the start-up
// supplies it (it runs the start-up sequence itself).
using ReinitializeChild = Status (*)();

// Registers the interpreter's before-fork hook (`before_fork_without_execve` of _kelvorine_fork,
// through os.register_at_fork) and the native fork handlers. Called once per profiled process; a
// forked child inherits the handlers.
//
// Fork policy. Only a fork made through the interpreter's own fork functions (os.fork and what
// uses it: multiprocessing's "fork" workers, the forkserver's workers) marks its thread; in such a
// child the forking thread is the only thread, and every lock held by another thread at fork time
// stays held forever. So the child never touches the inherited profiling state: the per-process
// values (pid, sender slot, frame and fingerprint registries, native-thread map, configuration
// with its command channel) are forgotten, leaked rather than cleaned up, and the child
// initialises itself again as a child of the root parent. A fork made by native code (typically
// followed at once by exec) finds no mark and resets nothing.
void register_fork_handlers(ReinitializeChild reinitialize_child);

// The Python-visible before-fork hook: marks the calling thread as about to fork.
void before_fork_without_execve();

}  // namespace kelvorine
