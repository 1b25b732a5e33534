// Memory held by the allocation tracker with 1,000,000 live sampled allocations spread over a few
// hundred call stacks. Prints the tracker's heap (mallinfo2: in-use arena bytes plus mmapped
// chunks) and RSS growth, next to a baseline measured in the same run: the same records packed in a
// plain array (16 bytes each: address + 8-byte record), the least any address-keyed store can use.
#include <malloc.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <unistd.h>
#include <utility>
#include <vector>

#include "memtrack/allocation.hpp"
#include "memtrack/allocation_tracker.hpp"

namespace {

constexpr size_t ALLOCATIONS = 1'000'000;
constexpr size_t CALLSTACKS = 300;

uint64_t heap_bytes() {
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

uint64_t rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

uint64_t max_rss_bytes() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<uint64_t>(usage.ru_maxrss) * 1024;  // KiB on Linux
}

double mib(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

}  // namespace

int main() {
  using kelvorine::AllocationTracker;
  using kelvorine::CallSiteId;
  using kelvorine::Callstack;
  using kelvorine::LineNumberInfo;

  const uint64_t heap_before = heap_bytes();
  const uint64_t rss_before = rss_bytes();
  const uint64_t max_rss_before = max_rss_bytes();

  auto tracker = std::make_unique<AllocationTracker>();
  std::vector<kelvorine::CallstackId> ids;
  for (size_t s = 0; s < CALLSTACKS; ++s) {
    std::vector<CallSiteId> calls;
    for (size_t depth = 0; depth < 8 + s % 12; ++depth) {
      calls.push_back(CallSiteId{0x1000 + depth * 31 + s, LineNumberInfo::bytecode_index(static_cast<int32_t>(2 * depth))});
    }
    ids.push_back(tracker->intern_callstack(Callstack(std::move(calls))).first);
  }
  uint64_t state = 0x9e3779b97f4a7c15ULL;
  for (size_t i = 0; i < ALLOCATIONS; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const uint64_t address = 0x7f0000000000ULL + i * 16384;  // distinct, like real sampled blocks
    const uint64_t size = (1 << 20) + (state & 0xffff);     // about 1 MiB, the sampling threshold
    tracker->add_allocation(1000, address, size, ids[state % CALLSTACKS]);
  }
  tracker->check_if_new_peak();

  const uint64_t heap_tracker = heap_bytes() - heap_before;
  const uint64_t rss_tracker = rss_bytes() - rss_before;
  // Includes the moment the address map grows, when old and new tables coexist.
  const uint64_t max_rss_tracker = max_rss_bytes() - max_rss_before;
  const bool valid = tracker->validate().ok();
  const size_t live = tracker->allocation_count();
  tracker.reset();

  // Baseline in the same run: the same number of records, packed.
  const uint64_t heap_before_baseline = heap_bytes();
  std::vector<std::pair<uint64_t, kelvorine::Allocation>> packed(ALLOCATIONS);
  for (size_t i = 0; i < ALLOCATIONS; ++i) packed[i] = {i, kelvorine::Allocation::make(0, i)};
  const uint64_t heap_baseline = heap_bytes() - heap_before_baseline;

  std::printf("live allocations:      %zu (validate %s)\n", live, valid ? "ok" : "FAILED");
  std::printf("tracker heap:          %.1f MiB\n", mib(heap_tracker));
  std::printf("tracker RSS growth:    %.1f MiB\n", mib(rss_tracker));
  std::printf("high-water RSS growth: %.1f MiB\n", mib(max_rss_tracker));
  std::printf("packed-array baseline: %.1f MiB\n", mib(heap_baseline));
  std::printf("tracker / baseline:    %.2f\n", static_cast<double>(heap_tracker) / static_cast<double>(heap_baseline));
  std::printf("limit 64 MiB:          %s\n", heap_tracker < (uint64_t{64} << 20) ? "under" : "OVER");
  volatile uint64_t keep = packed[ALLOCATIONS - 1].first;
  (void)keep;
  return valid && heap_tracker < (uint64_t{64} << 20) ? 0 : 1;
}
