// The upload step of storing a job's report: the finished, encrypted archive goes to the report
// service when the job has a session, and the keys that let the user read it come back.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "store/job_session.hpp"

namespace kelvorine {

// How long storing a report waits for its upload.
inline constexpr std::chrono::seconds REPORT_UPLOAD_TIME_LIMIT{600};

// Both keys, or neither: the download key from the service and the job's report key, which
// decrypts what was uploaded.
struct ReportKeys {
  std::string download_key;
  std::string decryption_key;
};

// Without a session nothing is sent and there are no keys. With one, the archive is uploaded
// (JobSession::upload); a failed upload is the error. The keys are present only when the
// registration carried a download key.
Result<std::optional<ReportKeys>> upload_report_archive(const std::optional<JobSession>& session,
                                                        const std::filesystem::path& archive,
                                                        std::chrono::nanoseconds time_limit,
                                                        std::string_view report_key);

}  // namespace kelvorine
