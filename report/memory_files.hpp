// The texts of the report's memory files (peak-memory.svg, peak-memory-reversed.svg,
// peak-memory.prof).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvorine {

// The single folded line of the memory files when nothing was tracked at the peak.
inline constexpr std::string_view NO_MEMORY_DATA_LINE = "No data available, perhaps the job used too little memory 1";

// Under the title of both memory graphs and both runtime graphs.
inline constexpr std::string_view GRAPH_SUBTITLE =
    "\u27F2 Left/right order has no semantic meaning in this graph \u27F2";

// "Peak tracked memory usage (1.5 MiB)": the peak in MiB with exactly one digit after the point
// (a tie in the binary value rounds to even: 262,144 bytes, 0.25 MiB, read "0.2").
std::string peak_memory_title(uint64_t peak_allocated_bytes);

}  // namespace kelvorine
