// write_report: every file of a job's report, into the report sink, in order: the memory files
// (memory_graph_files), the performance files (performance_profile_files), and the page,
// index.html, written here.
#pragma once

#include <chrono>
#include <string>

#include "archive/archiver.hpp"
#include "base/error.hpp"
#include "core/performance_tracker.hpp"
#include "report/hot_call_sites.hpp"
#include "state_thread/tracker_state.hpp"

namespace kelvorine {

// Runs on the memory state thread (it owns `tracker_state`); takes the interpreter lock only to
// read function names and source lines. Files added before an error stay added. `hot_call_sites`
// receives the summary the page shows.
Status write_report(TrackerState& tracker_state, PerformanceTracker& performance_tracker, Archiver& sink,
                    const std::string& job_id, std::chrono::system_clock::time_point job_started,
                    HotCallSites& hot_call_sites);

}  // namespace kelvorine
