// The running job: one profiled unit of work of a parent process, owned by JOB_SLOT while it
// runs, then moved into the DumpCommand that ends it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/performance_tracker.hpp"

namespace kelvorine {

struct HotCallSites;

// A job's session with the report service (job/report_store_link.hpp).
class ReportServiceSession;

struct CurrentJob {
  std::chrono::system_clock::time_point start_time;
  std::optional<std::string> job_id;
  std::shared_ptr<ReportServiceSession> session;
  // The directory that receives the local copy of the report (bytes of a filesystem path).
  std::optional<std::string> output_path;
  std::unique_ptr<PerformanceTracker> performance_tracker;
  // The report key of a job with a session: encrypts the uploaded report; shown to the user as the
  // decryption key.
  std::string combo_key;

  // Whether anybody receives the report: the report service (through the session) or the output
  // directory. A report without a receiver is not built.
  bool report_has_receiver() const { return session != nullptr || output_path.has_value(); }

  // Tells the user, through the companion package's _log_result, that the report was stored;
  // `report_dir` (the directory that received the local copy) is named, and opened in a browser
  // when asked for; `hot_call_sites` (when the report was built) follows through
  // _log_hot_call_sites. Takes the interpreter lock; Python errors are logged and swallowed.
  void report_success_to_user(const std::optional<std::string>& download_key,
                              const std::optional<std::string>& decryption_key, uint64_t peak_memory_kb,
                              const std::optional<std::string>& report_dir,
                              const HotCallSites* hot_call_sites) const;
};

// Tells the user, through the companion package's _LOGGER, that storing or uploading failed.
void report_failure_to_user(const std::string& message);

}  // namespace kelvorine
