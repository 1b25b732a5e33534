// store_and_upload_report: the end of a job's report. The report is written once, in one pass, into
// the sinks that receive it: straight into the output directory when one was given (the local
// copy), and into an encrypted archive in an owner-only temporary file when the job has a
// report-service session; the archive is uploaded once the report is complete.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "archive/archiver.hpp"
#include "base/error.hpp"

namespace kelvorine {

class ReportServiceSession;

// How long storing a report waits for its upload.
inline constexpr std::chrono::seconds REPORT_UPLOAD_TIME_LIMIT{600};

struct StoredReport {
  // The directory holding the local copy: the output directory when one was given, or the
  // replacement directory when that could not be written; absent when there is no local copy.
  std::optional<std::string> report_path;
  // Set when the report could not be written to the output directory: what happened, and where
  // the report went instead.
  std::optional<std::string> output_failure;
  // Set when the job had a session and its report did not reach the service: why. The local copy
  // is kept all the same.
  std::optional<Error> upload_failure;
  // Both or neither: present when the report was uploaded and the service gave a download key.
  std::optional<std::string> download_key;
  std::optional<std::string> decryption_key;
};

using ReportWriter = std::function<Status(Archiver& sink)>;

// A job without a session and without an output path has nobody to receive its report: the
// writer is not called and the result holds no path and no keys.
// Fails when the report writer fails. Failing to build or upload the archive is `upload_failure`;
// failing to create or fill the output directory is `output_failure`: the local copy then goes to
// a new private directory in the temporary directory instead.
Result<StoredReport> store_and_upload_report(const std::shared_ptr<ReportServiceSession>& session,
                                             const ReportWriter& report_writer,
                                             std::chrono::nanoseconds upload_time_limit,
                                             const std::optional<std::string>& output_path, const std::string& key);

}  // namespace kelvorine
