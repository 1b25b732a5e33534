#include "ipc/get_current_process_callstacks.hpp"

#include "sampler/process_snapshot.hpp"

namespace kelvorine {

ProcessPerformanceSample GetCurrentProcessCallstacks::call() const { return current_process(); }

}  // namespace kelvorine
