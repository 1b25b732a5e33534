// The job lifecycle: at most one job runs at a time, held by JOB_SLOT.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "job/current_job.hpp"
#include "core/process_lazy.hpp"

namespace kelvorine {

struct JobSlot {
  std::mutex mutex;
  std::unique_ptr<CurrentJob> job;  // guarded by mutex; empty when no job runs
  int finishing = 0;                // guarded by mutex: finish_job calls between taking a job and returning
  std::condition_variable finished;  // notified when `finishing` drops
};

// Created empty on first use; forgotten in a forked child (the parent's job is not the child's).
extern constinit ProcessLazy<JobSlot> JOB_SLOT;

// Starts a job: resets the memory tracker and starts sampling. Fails, changing nothing, when a job
// runs already or in a child process.
Status start_job(std::optional<std::string> job_id, std::optional<std::string> output_path);

// Finishes the running job, if any: stops sampling and, unless reports are off, hands the job to
// the memory state thread and waits (up to about 300 s) for its report. Never fails. Call without
// the interpreter lock: the state thread takes it to tell the user.
void finish_job();

// Waits until no finish_job call that took a job is still at work (its report written, or given
// up on). Call without the interpreter lock.
void wait_for_finishing_jobs();

// Renames the running job; does nothing without one.
void set_job_id(std::string job_id);

// Changes where the running job's report goes (bytes of a filesystem path; none: not stored
// locally, and not built at all when no report service receives it either); does nothing without
// a job. Lets a program decide at the end of a job whether its report is worth writing.
void set_output_path(std::optional<std::string> output_path);

struct JobStatus {
  bool in_job = false;
  std::string id;  // the job's id, or "Not set"
  uint64_t peak_memory_kb = 0;
  std::string download_key = "N/A";
  std::string decryption_key = "N/A";
};

// Holds JOB_SLOT while it asks the memory state thread for the peak (up to about 10 s). Call
// without the interpreter lock.
JobStatus job_status();

}  // namespace kelvorine
