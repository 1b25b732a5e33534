// The local copy of a job's report: a report sink over the output directory that never loses the
// report. When the output directory cannot be opened or stops taking files (it became unusable
// while the program ran), the copy moves to a new private directory in the temporary directory,
// files already written included, and the failure is kept for the user.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/archiver.hpp"
#include "archive/directory_sink.hpp"

namespace kelvorine {

// The system's temporary directory (TMPDIR, else /tmp).
std::filesystem::path temporary_directory();

class LocalReportCopy final : public Archiver {
 public:
  explicit LocalReportCopy(std::string output_path);

  // Never fails: a file the directory refuses goes to the replacement directory, and when that
  // fails too the failure is kept (`failure`) and the local copy ends.
  Status add_file(std::string_view path, std::string_view contents) override;
  Status finish() override;

  // The directory that holds the copy; absent when none could be written.
  std::optional<std::string> report_path() const;
  // What went wrong with the output directory, and where the report went instead.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  // Moves the copy to a new private directory, rewriting the files written so far.
  void move_to_fallback(const Error& why);

  std::string output_path_;
  std::unique_ptr<DirectorySink> sink_;
  std::vector<std::string> written_;
  std::optional<std::string> failure_;
};

}  // namespace kelvorine
