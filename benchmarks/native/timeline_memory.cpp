// A job of one simulated day: 1.8 million ticks (47 ms each) fed straight into the two timelines,
// with 50 threads whose call stacks come from 500 distinct stacks of depth 30 (shared, as the
// sampler shares them) in random statuses, and 3 native libraries. Two runs: the same 50 threads
// all day, and 50 threads at a time that are replaced by new ones every 78 minutes (about 950
// threads over the day). Prints the largest number of buckets any key held after any tick, the
// bucket width at the end, the heap the timelines hold (mallinfo2), and a baseline measured in
// the same run: 1000 buckets per key packed in plain arrays, plus the distinct call stacks.
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "timeline/job_samples.hpp"

namespace {

using namespace kelvorine;

constexpr uint32_t TICKS = 1'800'000;
constexpr uint64_t THREADS = 50;
constexpr size_t STACKS = 500;
constexpr uint16_t DEPTH = 30;
constexpr uint64_t LIBRARIES = 3;

uint64_t heap_bytes() {
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

double mib(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

bool run(bool churn) {
  std::vector<std::shared_ptr<const Callstack>> stacks;
  for (size_t s = 0; s < STACKS; ++s) {
    std::vector<CallSiteId> calls;
    for (uint16_t d = 0; d < DEPTH; ++d) calls.push_back({0x1000 * s + d, LineNumberInfo::bytecode_index(2 * d)});
    stacks.push_back(std::make_shared<const Callstack>(std::move(calls)));
  }
  const uint64_t heap_before = heap_bytes();
  const auto started = std::chrono::steady_clock::now();

  auto threads = std::make_unique<ThreadTimelines>();
  auto native = std::make_unique<NativeThreadTimelines>();
  size_t max_buckets = 0;
  uint64_t state = 0x9e3779b97f4a7c15ULL;
  for (uint32_t tick = 0; tick < TICKS; ++tick) {
    std::vector<std::pair<ThreadKey, CallstackWithStatus>> slice;
    slice.reserve(THREADS);
    // Thread slot t is taken by a new thread every 100,000 ticks (the old one ends).
    for (uint64_t t = 0; t < THREADS; ++t) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      const ThreadId id = 0x7f0000000000ULL + t * 0x100000 + (churn ? (tick + t * 2000) / 100'000 : 0);
      slice.emplace_back(ThreadKey{1234, id},
                         CallstackWithStatus::sampled(static_cast<ThreadStatus>(state % 4), stacks[state % STACKS]));
    }
    threads->add_time_slice(std::move(slice));
    std::vector<std::pair<NativeThreadsKey, StatusCounts>> counts;
    for (uint64_t l = 0; l < LIBRARIES; ++l)
      counts.emplace_back(NativeThreadsKey{1234, 0xabc0 + l}, StatusCounts{{1, float(l), 0, 0}});
    native->add_time_slice(std::move(counts));
    if (tick % 1000 == 999 || tick + 1 == TICKS) {
      threads->for_each([&](const ThreadKey&, const auto& s) {
        max_buckets = std::max(max_buckets, s.completed.size());
      });
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const uint64_t heap_timelines = heap_bytes() - heap_before;
  const size_t keys = threads->key_count();
  const uint32_t width = threads->intervals_per_bucket();

  const uint64_t heap_before_baseline = heap_bytes();
  std::vector<std::vector<CallstackWithStatus>> packed(keys, std::vector<CallstackWithStatus>(1000));
  std::vector<std::vector<StatusCounts>> packed_native(LIBRARIES, std::vector<StatusCounts>(1000));
  const uint64_t heap_baseline = heap_bytes() - heap_before_baseline;
  uint64_t stacks_bytes = 0;
  for (const auto& s : stacks) stacks_bytes += sizeof(Callstack) + s->calls.capacity() * sizeof(CallSiteId);

  std::printf("\n%s\n", churn ? "50 threads at a time, replaced every 100,000 ticks" : "the same 50 threads all day");
  std::printf("ticks:                     %u (%.1f simulated hours at 47 ms)\n", TICKS, TICKS * 0.047 / 3600);
  std::printf("thread keys seen:          %zu\n", keys);
  std::printf("largest bucket count:      %zu (limit 1000: %s)\n", max_buckets, max_buckets <= 1000 ? "held" : "BROKEN");
  std::printf("final bucket width:        %u intervals\n", width);
  std::printf("timelines heap:            %.2f MiB\n", mib(heap_timelines));
  std::printf("packed baseline:           %.2f MiB (1000 buckets per key) + %.2f MiB of distinct call stacks\n",
              mib(heap_baseline), mib(stacks_bytes));
  std::printf("timelines / baseline:      %.2f\n",
              static_cast<double>(heap_timelines) / static_cast<double>(heap_baseline + stacks_bytes));
  std::printf("time per tick:             %.2f us\n", seconds * 1e6 / TICKS);
  return max_buckets <= 1000;
}

}  // namespace

int main() {
  const bool steady = run(false);
  const bool churning = run(true);
  return steady && churning ? 0 : 1;
}
