// The end of a run whose root process image execs another program.
#pragma once

#include <optional>

#include "lib/initialization_mode.hpp"

namespace kelvorine {

// Called by initialisation of a run's root: the job mode that a Python image exec'd from this
// process is profiled in.
void remember_root_run_mode(InitializationMode mode);

// Ends the run of this process image before it is replaced by an exec, as its exit would: the
// running job finishes (its report is written and the user told), the IPC directory is removed, and
// the run's variables leave the process environment, so that the new image starts as it would
// without the profiler. Returns the root's job mode, or nothing (and does nothing) in any process
// that is not the root of a run: a child, or a fork of the root. Call without the interpreter lock.
std::optional<InitializationMode> end_run_before_exec();

}  // namespace kelvorine
