// The memory state thread of a parent: applies every tracking command to its TrackerState, and
// reports a job when the job's DumpCommand arrives.
#pragma once

#include "base/channel.hpp"
#include "core/tracking_command.hpp"

namespace kelvorine {

struct TrackerState;
struct CurrentJob;

// Writes a finished job's report from the state thread's data, stores it and tells the user the
// outcome; the job layer supplies it at start-up (this thread knows no report).
using JobReporter = void (*)(TrackerState& state, CurrentJob& job);

// Set once at start-up, before any job can end; a job that ends without one leaves no report.
void set_job_reporter(JobReporter reporter);

// The body of the memory state thread: applies every command, in arrival order, to its
// TrackerState; returns when the channel disconnects (or at the first memory query, under the
// internal test switch __KELVORINE_STATE_THREAD_ENDS_AT_QUERY).
void run_parent_state_thread(ChannelReceiver<TrackingCommandEnum>& receiver);

}  // namespace kelvorine
