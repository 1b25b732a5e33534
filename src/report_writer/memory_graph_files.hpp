// The memory files of a job's report, at the peak: peak-memory.svg, peak-memory-reversed.svg and
// their folded text, peak-memory.prof.
#pragma once

#include <memory>

#include "archive/archiver.hpp"
#include "base/error.hpp"
#include "callstack/callstack_cleanup.hpp"
#include "memtrack/allocation_tracker.hpp"

namespace kelvorine {

// Runs on the memory state thread, which owns `tracker`; takes the interpreter lock only to read
// source lines.
Status write_memory_files(AllocationTracker& tracker, const std::shared_ptr<const CallstackCleanup>& cleaner,
                          Archiver& sink);

}  // namespace kelvorine
