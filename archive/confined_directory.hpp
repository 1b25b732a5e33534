// Writing untrusted entries below one destination directory, never outside it.
//
// Every path is walked from a descriptor of the destination, one component at a time, with
// O_NOFOLLOW: a symbolic link (or anything else that is not a directory) standing where a directory
// is needed stops the walk, so no created directory or file can land outside the destination,
// whatever the file system held before. Callers pass cleaned relative components (no empty, "." or
// ".." component).
#pragma once

#include <span>
#include <string>

#include "archive/file_io.hpp"
#include "base/error.hpp"

namespace kelvorine {

class ConfinedDirectory {
 public:
  // Opens `path`, creating it and its missing parents first (with default permissions).
  static Result<ConfinedDirectory> open(const std::string& path);

  // Creates the regular file `components` for writing, with default permissions (0666 less the
  // umask): missing parent directories are created, an existing file or link of that name is
  // removed first and never written through; an existing directory there is an error.
  Result<UniqueFd> create_file(std::span<const std::string> components);

 private:
  explicit ConfinedDirectory(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace kelvorine
