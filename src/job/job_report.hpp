// The end of a job on the memory state thread, after the final peak is known.
#pragma once

#include <cstdint>

#include "job/current_job.hpp"

namespace kelvorine {

// Takes the job's performance data and tells the user the outcome. The report files themselves
// (written from that data into the report archive) come with the report writer.
void report_job(CurrentJob& job, uint64_t peak_allocated_bytes);

}  // namespace kelvorine
