// The request that ends a sampling thread. The thread sleeps in short steps between its ticks;
// each step is a wait on this signal, so a request wakes it at once instead of at its next
// deadline (up to a whole 47 ms interval later, which every job used to pay when it finished).
#pragma once

#include <atomic>
#include <cstdint>

namespace kelvorine {

class StopSignal {
 public:
  // Sets the flag and wakes a thread waiting in sleep_ns. Safe to call more than once, from any
  // thread.
  void request();
  bool requested() const { return word_.load(std::memory_order_acquire) != 0; }
  // Sleeps for up to `duration_ns` on the monotonic clock; returns early when the stop is
  // requested (or on a signal: the caller looks at the clock and the flag and sleeps again).
  // Returns 0, or the error number of a wait that failed for another reason.
  int sleep_ns(uint64_t duration_ns) const;

 private:
  // 0 until requested, then 1; the futex word.
  mutable std::atomic<uint32_t> word_{0};
};
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the futex word must be a plain 32-bit value");

}  // namespace kelvorine
