/*
 * Formats the peak memory title, dividing the byte count by 1,048,576 to get MiB.
 */
#include "report/memory_files.hpp"

#include <fmt/format.h>

namespace kelvorine {

std::string peak_memory_title(uint64_t peak_allocated_bytes) {
  return fmt::format("Peak tracked memory usage ({:.1f} MiB)", static_cast<double>(peak_allocated_bytes) / 1048576.0);
}

}  // namespace kelvorine
