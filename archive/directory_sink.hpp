// The report sink that writes each file straight into a directory: the local copy of a report.
//
// Paths are checked and named as the tar writer names them, so a report written here holds the
// same files, byte for byte, as the same report written into an archive and unpacked. Files are
// created through ConfinedDirectory: exclusively, never through a link, never outside the
// directory.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "archive/archiver.hpp"
#include "archive/confined_directory.hpp"

namespace kelvorine {

class DirectorySink final : public Archiver {
 public:
  // Opens `directory`, creating it and its missing parents first.
  static Result<std::unique_ptr<DirectorySink>> open(const std::string& directory);

  // Writes `contents` as the file `path` below the directory (replacing a file of that name).
  Status add_file(std::string_view path, std::string_view contents) override;
  // Nothing is buffered: every file is complete when add_file returns.
  Status finish() override;

  const std::string& path() const { return path_; }

 private:
  DirectorySink(std::string path, ConfinedDirectory directory)
      : path_(std::move(path)), directory_(std::move(directory)) {}

  std::string path_;
  ConfinedDirectory directory_;
  bool finished_ = false;
};

}  // namespace kelvorine
