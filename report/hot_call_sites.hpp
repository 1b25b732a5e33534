// The call sites a job spent most on, for the summary printed at the end of a run and shown at the
// top of the page: the five that held the most memory at the peak, and the five that were seen
// most often running on a CPU and waiting in the performance samples. They are read from the same
// folded lines as peak-memory.prof and performance.prof ("file:line (function);...;leaf count").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvorine {

inline constexpr size_t HOT_CALL_SITES_SHOWN = 5;

struct MemoryCallSite {
  std::string label;         // "file.py:12 (function)": the file's last component only
  uint64_t self_bytes = 0;   // allocated by this call site itself
  uint64_t total_bytes = 0;  // allocated by it and the functions it called
};

struct SampledCallSite {
  std::string label;
  uint64_t samples = 0;  // samples whose innermost call site this was
};

struct HotCallSites {
  uint64_t peak_bytes = 0;              // every call stack held at the peak, together
  std::vector<MemoryCallSite> memory;   // most self bytes first
  uint64_t samples = 0;                 // every sample of every thread, whatever its status
  uint64_t sample_interval_ms = 0;      // the time one sample stands for
  std::vector<SampledCallSite> cpu;     // running on a CPU, most samples first
  std::vector<SampledCallSite> waiting; // waiting, interruptibly or not, most samples first
};

// "dir/file.py:12 (function)" -> "file.py:12 (function)"; a label of another form is kept.
std::string short_call_site_label(std::string_view label);

// Fills `memory` and `peak_bytes` from the memory folded lines (counts in bytes).
void add_memory_lines(HotCallSites& hot, const std::vector<std::string>& folded_lines);

// Fills `cpu`, `waiting` and `samples` from the runtime folded lines, whose last frame is the
// thread's status label.
void add_runtime_lines(HotCallSites& hot, const std::vector<std::string>& folded_lines);

}  // namespace kelvorine
