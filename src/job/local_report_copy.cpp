/*
 * Writes a job's report files into the output directory through a DirectorySink and, when that
 * directory cannot be opened or refuses a file, moves the copy to a fresh directory made by
 * mkdtemp under the temporary directory. add_file records each path it wrote, so move_to_fallback
 * can read those files back from the old directory and rewrite them into the new one. failure_
 * gathers the text the user is shown. Every public call returns ok; once no sink is left, further
 * files are ignored and report_path gives none.
 */
#include "job/local_report_copy.hpp"

#include <fcntl.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "archive/file_io.hpp"

namespace kelvorine {

// When temp_directory_path reports an error, /tmp is used instead.
std::filesystem::path temporary_directory() {
  std::error_code error;
  std::filesystem::path dir = std::filesystem::temp_directory_path(error);
  return error ? std::filesystem::path("/tmp") : dir;
}

namespace {

// A new owner-only directory in the system's temporary directory.
Result<std::string> create_fallback_directory() {
  // mkdtemp fills in the trailing XXXXXX in place, so `name` holds the created directory's path
  // afterwards; POSIX creates it with mode 0700.
  std::string name = (temporary_directory() / "kelvorine-report-XXXXXX").string();
  if (::mkdtemp(name.data()) == nullptr)
    return Error("Failed to create a directory in " + temporary_directory().string() + ": " + std::strerror(errno));
  return name;
}

// The bytes of a file this copy wrote below `directory`.
Result<std::string> read_back(const std::string& directory, const std::string& path) {
  const std::string full = directory + "/" + path;
  // O_NOFOLLOW makes the open fail when the last component is a symbolic link.
  int fd = ::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return os_error("cannot read " + full);
  UniqueFd file(fd);
  auto bytes = read_to_end(file.get());
  if (!bytes) return bytes.error();
  return std::string(bytes.value().begin(), bytes.value().end());
}

}  // namespace

LocalReportCopy::LocalReportCopy(std::string output_path) : output_path_(std::move(output_path)) {
  auto sink = DirectorySink::open(output_path_);
  if (sink) {
    sink_ = std::move(sink).value();
  } else {
    move_to_fallback(sink.error());
  }
}

Status LocalReportCopy::add_file(std::string_view path, std::string_view contents) {
  if (!sink_) return ok_status();
  Status added = sink_->add_file(path, contents);
  // Only a refusal by the output directory itself triggers a move; once sink_ is the replacement,
  // its path differs, so a later refusal is recorded rather than moving again.
  if (!added && sink_->path() == output_path_) {
    move_to_fallback(added.error());
    // Retries the same file in the new directory; sink_ is empty when the move failed, and the
    // file is then dropped.
    if (sink_) added = sink_->add_file(path, contents);
  }
  if (added) {
    written_.emplace_back(path);
  } else if (sink_) {
    // A file that even the replacement directory refused: the copy lacks it; say which.
    failure_ = failure_.value_or("Failed to write the report to " + sink_->path()) + "; " + added.error().chain();
  }
  return ok_status();
}

Status LocalReportCopy::finish() {
  // A finishing error is ignored, so the copy's status stays ok.
  if (sink_) (void)sink_->finish();
  return ok_status();
}

std::optional<std::string> LocalReportCopy::report_path() const {
  if (!sink_) return std::nullopt;
  return sink_->path();
}

void LocalReportCopy::move_to_fallback(const Error& why) {
  std::string message = "Failed to write the report to " + output_path_ + ": " + why.chain();
  const std::optional<std::string> previous = report_path();
  // Emptying sink_ first means a failed move leaves no sink, which ends the copy; `old` keeps the
  // previous directory's sink alive while its files are read back.
  std::unique_ptr<DirectorySink> old = std::move(sink_);
  Result<std::string> fallback = create_fallback_directory();
  if (!fallback) {
    failure_ = message + "; " + fallback.error().chain();
    return;
  }
  auto sink = DirectorySink::open(fallback.value());
  if (!sink) {
    failure_ = message + "; writing it to " + fallback.value() + " failed too: " + sink.error().chain();
    return;
  }
  // For example, after "a.json" and "b.json" were written, both are read from `previous` and added
  // to the new sink before it replaces the old one.
  for (const std::string& path : written_) {
    Result<std::string> contents = read_back(*previous, path);
    Status copied = contents ? sink.value()->add_file(path, contents.value()) : Status(contents.error());
    if (!copied) {
      failure_ = message + "; writing it to " + fallback.value() + " failed too: " + copied.error().chain();
      return;
    }
  }
  sink_ = std::move(sink).value();
  failure_ = message + "; it was written to " + fallback.value() + " instead";
}

}  // namespace kelvorine
