// The memory files of a job's report, at the peak: peak-memory.svg, peak-memory-reversed.svg and
// their folded text, peak-memory.prof.
#pragma once

#include <memory>

#include "archive/archiver.hpp"
#include "base/error.hpp"
#include "callstack/callstack_cleanup.hpp"
#include "core/profile_export_builder.hpp"
#include "memtrack/allocation_tracker.hpp"
#include "report/hot_call_sites.hpp"

namespace kelvorine {

// Runs on the memory state thread, which owns `tracker`; takes the interpreter lock only to read
// source lines. The summary's memory call sites (`hot`) come from the same lines as
// peak-memory.prof.
Status write_memory_files(AllocationTracker& tracker, const std::shared_ptr<const CallstackCleanup>& cleaner,
                          Archiver& sink, HotCallSites& hot, ProfileExportBuilder& exports);

}  // namespace kelvorine
