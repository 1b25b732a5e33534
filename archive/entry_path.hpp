// The paths of archive entries, as the tar writer names them and the unpacker reads them: relative
// paths whose components are joined by "/". Empty and "." components carry nothing and are
// dropped; a ".." component could climb out of the directory a report is unpacked into and is
// never accepted, whichever side meets it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelvorine {

// The components of `path` after splitting at "/" and dropping empty and "." ones (so a leading
// "/" drops too). Fails for a ".." component, or when no component is left.
Result<std::vector<std::string>> entry_path_components(std::string_view path);

}  // namespace kelvorine
