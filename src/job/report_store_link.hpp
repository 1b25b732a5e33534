// The link to the report store module (`_kelvorine_report_store`, report_store/): the encrypted
// report archive, the report key and the report-service session live there, with the libraries
// they need (libcurl, OpenSSL, libsodium, libzstd). This library loads the module only
// when a job has report-service credentials, privately (RTLD_LOCAL), from its own directory, so a
// job that writes its report locally maps none of them into the program.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "archive/archiver.hpp"
#include "archive/file_io.hpp"
#include "base/error.hpp"
#include "report_store/report_store_entry.h"

namespace kelvorine {

// The module's entry points, loaded at the first call; later calls return the same table, or the
// same error when it could not be loaded.
Result<const KelvorineReportStore*> report_store();

// A job's session with the report service, inside the module. Released with its last handle.
class ReportServiceSession {
 public:
  // Starts the background registration with `server` using the credentials' values as the
  // environment gave them. Fails with the module's error text: `bad_credentials` tells a
  // credential that cannot be sent apart from a session that could not start.
  struct StartError {
    Error error;
    bool bad_credentials = false;
  };
  static Result<std::shared_ptr<ReportServiceSession>, StartError> start(const std::string& server,
                                                                         const std::string& access_key,
                                                                         const std::string& access_secret);
  ~ReportServiceSession();
  ReportServiceSession(const ReportServiceSession&) = delete;
  ReportServiceSession& operator=(const ReportServiceSession&) = delete;

  // The download key once the job is registered with one.
  std::optional<std::string> registered_download_key() const;
  // Uploads the archive file; the download key (when the registration carried one) or the error.
  Result<std::optional<std::string>> upload(const std::string& archive_path, std::chrono::nanoseconds time_limit) const;
  // A fresh report key, which encrypts what this session uploads.
  Result<std::string> generate_key() const;

 private:
  ReportServiceSession(const KelvorineReportStore* store, void* handle) : store_(store), handle_(handle) {}
  const KelvorineReportStore* store_;
  void* handle_;
};

// The encrypted report archive (written by the module) as a report sink.
class EncryptedReportArchive final : public Archiver {
 public:
  // `file` is the destination, open for writing; `key` the report key.
  static Result<std::unique_ptr<EncryptedReportArchive>> open(UniqueFd file, const std::string& key);
  ~EncryptedReportArchive() override;

  Status add_file(std::string_view path, std::string_view contents) override;
  Status finish() override;

 private:
  EncryptedReportArchive(const KelvorineReportStore* store, void* handle) : store_(store), handle_(handle) {}
  const KelvorineReportStore* store_;
  void* handle_;
};

}  // namespace kelvorine
