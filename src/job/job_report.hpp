// The end of a job on the memory state thread, after the final peak is known.
#pragma once

#include "job/current_job.hpp"
#include "state_thread/tracker_state.hpp"

namespace kelvorine {

// Writes the job's report (memory files from `state`, the job's performance files, the page),
// stores it (upload when the job has a session, local copy in its output path) and tells the user
// the outcome.
void report_job(TrackerState& state, CurrentJob& job);

}  // namespace kelvorine
