// This process's snapshot for the sampler: every Python thread's call stack with its status, and
// the other threads counted per status under the native library that started them.
#pragma once

#include <utility>
#include <vector>

#include "core/native_threads_identifier.hpp"
#include "core/thread_statuses.hpp"
#include "timeline/process_sample.hpp"

namespace kelvorine {

// Reads the thread-frame registry, the kernel's thread list and the native-thread identifier; never
// takes the interpreter lock and never fails (without a thread list every Python thread is Other
// and no native thread is counted).
ProcessPerformanceSample current_process();

// The pure part of current_process: `threads` in registry order; a Python thread missing from
// `statuses` is Other; every other thread of `statuses` is counted under its library's id (the
// all-ones id when `identifier` has no record of it; not at all when it is the profiler's own).
ProcessPerformanceSample build_process_sample(performance::ProcessUid process_uid,
                                              std::vector<ThreadCallstack> threads,
                                              const ThreadStatuses& statuses,
                                              const NativeThreadsIdentifier& identifier);

}  // namespace kelvorine
