// Gzip compression of a whole buffer in memory (zlib's deflate with the gzip wrapper).
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelvorine {

Result<std::string> gzip_compress(std::string_view data);

}  // namespace kelvorine
