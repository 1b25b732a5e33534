/*
 * Answers a parent's snapshot command with this process's current performance sample.
 */
#include "process_link/get_current_process_callstacks.hpp"

#include "core/process_snapshot.hpp"

namespace kelvorine {

ProcessPerformanceSample GetCurrentProcessCallstacks::call() const { return current_process(); }

}  // namespace kelvorine
