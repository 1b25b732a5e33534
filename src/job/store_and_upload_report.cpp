#include "job/store_and_upload_report.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "archive/file_io.hpp"
#include "archive/tee_archiver.hpp"
#include "job/local_report_copy.hpp"
#include "job/report_store_link.hpp"

namespace kelvorine {

namespace {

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

// The encrypted archive of a report that goes to the report service, in its temporary file.
struct UploadArchive {
  TemporaryArchiveFile file;
  std::unique_ptr<EncryptedReportArchive> archiver;

  static Result<UploadArchive> create(const std::string& key) {
    Result<TemporaryArchiveFile> file = TemporaryArchiveFile::create();
    if (!file) return file.error();
    int fd = ::fcntl(file.value().fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Error(std::string("Failed to open the temporary archive: ") + std::strerror(errno));
    auto archiver = EncryptedReportArchive::open(UniqueFd(fd), key);
    if (!archiver) return archiver.error();
    return UploadArchive{std::move(file).value(), std::move(archiver).value()};
  }
};

}  // namespace

Result<StoredReport> store_and_upload_report(const std::shared_ptr<ReportServiceSession>& session,
                                             const ReportWriter& report_writer,
                                             std::chrono::nanoseconds upload_time_limit,
                                             const std::optional<std::string>& output_path, const std::string& key) {
  // Nobody would receive the report: it is not built at all (neither rendered nor archived).
  if (!session && !output_path) return StoredReport{};
  StoredReport stored;

  std::optional<LocalReportCopy> local;
  if (output_path) local.emplace(*output_path);
  std::optional<UploadArchive> archive;
  if (session) {
    // Without an archive there is nothing to upload; the local copy is written all the same.
    auto created = UploadArchive::create(key);
    if (created) archive.emplace(std::move(created).value());
    else stored.upload_failure = created.error();
  }

  // One pass over the report, into every sink that receives it.
  std::optional<TeeArchiver> both;
  Archiver* sink = nullptr;
  if (local && archive) sink = &both.emplace(*local, *archive->archiver);
  else if (local) sink = &*local;
  else if (archive) sink = archive->archiver.get();
  if (sink != nullptr) {
    if (Status written = report_writer(*sink); !written) return written.error();
    if (Status finished = sink->finish(); !finished) {
      // Only the archive can fail to finish: the local copy is complete.
      stored.upload_failure = finished.error();
      archive.reset();
    }
  }

  if (local) {
    stored.report_path = local->report_path();
    stored.output_failure = local->failure();
  }
  if (archive) {
    // The keys, both or neither: the service's download key, and the report key that decrypts
    // what was uploaded.
    auto download_key = session->upload(archive->file.path(), upload_time_limit);
    if (!download_key) {
      stored.upload_failure = download_key.error();
    } else if (download_key.value()) {
      stored.download_key = std::move(*download_key.value());
      stored.decryption_key = key;
    }
  }
  return stored;
}

}  // namespace kelvorine
