// Opening a report archive into a directory.
//
// The archive is authenticated, but its key travels with the report, so its entries are treated
// as untrusted: only regular files are extracted; links, devices, directories and anything else
// are skipped, and so are entries whose path has a ".." component or no component at all. Leading
// "/" and "." components are dropped. Files are written through ConfinedDirectory, so nothing
// lands outside the destination. Modification times come from the archive; permissions do not
// (the archive records none), so files get the default ones.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelvorine {

struct UnpackSummary {
  size_t files = 0;                   // regular files written
  std::vector<std::string> skipped;   // entries left out, as named in the archive
};

// The cleaned components of an entry path, or an empty list when the entry must be skipped.
std::vector<std::string> unpack_path_components(std::string_view entry_path);

// `fd` is positioned at the archive's magic. The first failing step ends the unpacking with its
// error; files already written stay.
Result<UnpackSummary> unpack(std::string_view key_text, int fd, const std::string& destination);

}  // namespace kelvorine
