#include "job/job_report.hpp"

#include <string>

#include "logging.hpp"

namespace kelvorine {

void report_job(CurrentJob& job, uint64_t peak_allocated_bytes) {
  Result<PerformanceProfile> profile = job.performance_tracker->dump_profile();
  if (!profile) {
    report_failure_to_user("Failed to generate or upload Kelvorine report: " + profile.error().chain());
    return;
  }
  if (log_enabled(LogLevel::Debug, "kelvorine::job")) {
    const PerformanceProfile& p = profile.value();
    log_debug("kelvorine::job", "Performance data: " + std::to_string(p.thread_timelines.entries.size()) +
                                    " thread timelines, " + std::to_string(p.native_thread_timelines.entries.size()) +
                                    " native-thread timelines, " + std::to_string(p.elapsed_ms) + " ms");
  }
  // Nothing is uploaded and no directory has received a copy yet.
  job.report_success_to_user(std::nullopt, std::nullopt, peak_allocated_bytes >> 10, std::nullopt);
}

}  // namespace kelvorine
