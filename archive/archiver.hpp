// The report sink: where the report writer stores each file of a report.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace kelvorine {

class Archiver {
 public:
  virtual ~Archiver() = default;
  // Stores one file under `path` (relative, "/"-separated, at most 100 bytes).
  virtual Status add_file(std::string_view path, std::string_view contents) = 0;
  // Completes the archive. Called once, last; the archiver takes nothing afterwards.
  virtual Status finish() = 0;
};

}  // namespace kelvorine
