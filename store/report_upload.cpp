/*
 * Maps an optional session and an archive to optional report keys. No session, or an upload that
 * returns no download key, gives empty keys. An upload error is passed through. Otherwise the
 * service's download key is paired with a copy of the caller's report key.
 */
#include "store/report_upload.hpp"

namespace kelvorine {

Result<std::optional<ReportKeys>> upload_report_archive(const std::optional<JobSession>& session,
                                                        const std::filesystem::path& archive,
                                                        std::chrono::nanoseconds time_limit,
                                                        std::string_view report_key) {
  if (!session) return std::optional<ReportKeys>();
  Result<std::optional<std::string>> download_key = session->upload(archive, time_limit);
  if (!download_key) return download_key.error();
  if (!download_key.value()) return std::optional<ReportKeys>();
  return std::optional<ReportKeys>(ReportKeys{std::move(*download_key.value()), std::string(report_key)});
}

}  // namespace kelvorine
