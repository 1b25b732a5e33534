#include "job/job_report.hpp"

#include <string>

#include "job/store_and_upload_report.hpp"
#include "report/hot_call_sites.hpp"
#include "report_writer/report_writer.hpp"

namespace kelvorine {

void report_job(TrackerState& state, CurrentJob& job) {
  const std::string job_id = job.job_id.value_or("unknown");
  HotCallSites hot_call_sites;
  bool written = false;
  const ReportWriter writer = [&](Archiver& sink) {
    Status status = write_report(state, *job.performance_tracker, sink, job_id, job.start_time, hot_call_sites);
    written = status.ok();
    return status;
  };
  // An archive compresses in zstd's worker threads while this thread renders the next files. They
  // are started from the memory state thread, so they are the profiler's and never tracked.
  Result<StoredReport> stored =
      store_and_upload_report(job.session, writer, REPORT_UPLOAD_TIME_LIMIT, job.output_path, job.combo_key);
  if (!stored) {
    report_failure_to_user("Failed to generate or upload Kelvorine report: " + stored.error().chain());
    return;
  }
  if (stored.value().upload_failure)
    report_failure_to_user("Failed to generate or upload Kelvorine report: " + stored.value().upload_failure->chain());
  if (stored.value().output_failure) report_failure_to_user(*stored.value().output_failure);
  job.report_success_to_user(stored.value().download_key, stored.value().decryption_key,
                             state.tracker.peak_allocated_bytes() >> 10, stored.value().report_path,
                             written ? &hot_call_sites : nullptr);
}

}  // namespace kelvorine
