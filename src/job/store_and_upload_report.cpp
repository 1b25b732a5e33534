#include "job/store_and_upload_report.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "archive/archiver_v1.hpp"
#include "archive/file_io.hpp"
#include "archive/unpack.hpp"
#include "core/logging.hpp"
#include "store/job_session.hpp"
#include "store/report_upload.hpp"

namespace kelvorine {

namespace {

// The system's temporary directory (TMPDIR, else /tmp).
std::filesystem::path temporary_directory() {
  std::error_code error;
  std::filesystem::path dir = std::filesystem::temp_directory_path(error);
  return error ? std::filesystem::path("/tmp") : dir;
}

// An owner-only file created exclusively in the system's temporary directory, named ".tmp" and six
// random characters, removed when this goes away.
class TemporaryArchiveFile {
 public:
  static Result<TemporaryArchiveFile> create() {
    std::filesystem::path dir = temporary_directory();
    std::string name = (dir / ".tmpXXXXXX").string();
    // mkostemp: O_CREAT | O_EXCL, mode 0600.
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return Error("Failed to create a temporary file in " + dir.string() + ": " + std::strerror(errno));
    return TemporaryArchiveFile(UniqueFd(fd), std::move(name));
  }
  TemporaryArchiveFile(TemporaryArchiveFile&&) = default;
  ~TemporaryArchiveFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

 private:
  TemporaryArchiveFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::string path_;
};

// Unpacks the finished archive (open as `fd`) into `directory`, creating it and its parents first.
Status unpack_into(int fd, const std::string& key, const std::string& directory) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return Error("Failed to create report directory: " + error.message());
  if (::lseek(fd, 0, SEEK_SET) != 0)
    return Error(std::string("Failed to rewind the report archive: ") + std::strerror(errno));
  if (auto unpacked = unpack(key, fd, directory); !unpacked) return unpacked.error();
  return ok_status();
}

// A new owner-only directory in the system's temporary directory, for a report that could not go
// where it was asked to.
Result<std::string> create_fallback_directory() {
  std::string name = (temporary_directory() / "kelvorine-report-XXXXXX").string();
  if (::mkdtemp(name.data()) == nullptr)
    return Error("Failed to create a directory in " + temporary_directory().string() + ": " + std::strerror(errno));
  return name;
}

}  // namespace

Result<StoredReport> store_and_upload_report(const std::shared_ptr<JobSession>& session,
                                             const ReportWriter& report_writer,
                                             std::chrono::nanoseconds upload_time_limit,
                                             const std::optional<std::string>& output_path, const std::string& key,
                                             int zstd_workers) {
  // Nobody would receive the report: it is not built at all (neither rendered nor archived).
  if (!session && !output_path) return StoredReport{};
  Result<TemporaryArchiveFile> file = TemporaryArchiveFile::create();
  if (!file) return file.error();
  int archive_fd = ::fcntl(file.value().fd(), F_DUPFD_CLOEXEC, 0);
  if (archive_fd < 0) return Error(std::string("Failed to open the temporary archive: ") + std::strerror(errno));
  {
    // An archive that is uploaded is compressed hard; one that is only unpacked into the output
    // directory and deleted is compressed fast: its level changes no file the user gets.
    const int level = session ? kArchiveZstdLevel : kTransientArchiveZstdLevel;
    auto archiver = ArchiverV1::create(UniqueFd(archive_fd), key, zstd_workers, level);
    if (!archiver) return archiver.error();
    if (Status written = report_writer(*archiver.value()); !written) return written.error();
    if (Status finished = archiver.value()->finish(); !finished) return finished.error();
  }

  StoredReport stored;
  std::optional<JobSession> job_session;
  if (session) job_session = *session;
  auto keys = upload_report_archive(job_session, file.value().path(), upload_time_limit, key);
  if (!keys) return keys.error();
  if (keys.value()) {
    stored.download_key = std::move(keys.value()->download_key);
    stored.decryption_key = std::move(keys.value()->decryption_key);
  }

  if (output_path) {
    stored.report_path = output_path;
    if (Status written = unpack_into(file.value().fd(), key, *output_path); !written) {
      // The output directory became unusable while the program ran (it was checked at start-up):
      // the report goes to a fresh private directory instead, and the user is told both places.
      std::string message = "Failed to write the report to " + *output_path + ": " + written.error().chain();
      stored.report_path.reset();
      Result<std::string> fallback = create_fallback_directory();
      if (fallback) {
        if (Status moved = unpack_into(file.value().fd(), key, fallback.value()); moved) {
          stored.report_path = fallback.value();
          message += "; it was written to " + fallback.value() + " instead";
        } else {
          message += "; writing it to " + fallback.value() + " failed too: " + moved.error().chain();
        }
      } else {
        message += "; " + fallback.error().chain();
      }
      stored.output_failure = std::move(message);
    }
  }
  return stored;
}

}  // namespace kelvorine
