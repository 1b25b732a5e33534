// The bookkeeping of memory profiling: live allocations and anonymous mappings of every profiled
// process, attributed to interned call stacks, with running totals per call stack and an exact,
// cheap snapshot of those totals at the peak of total usage.
//
// Owned by the memory state thread and used only there; nothing here locks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>

#include "memtrack/allocation.hpp"
#include "callstack/callstack.hpp"
#include "callstack/callstack_cleanup.hpp"
#include "callstack/callstack_interner.hpp"
#include "base/error.hpp"
#include "callstack/flamegraph_callstacks.hpp"
#include "callstack/function_locations.hpp"
#include "base/persistent_vector.hpp"
#include "base/range_map.hpp"
#include "memtrack/reservation_map.hpp"

namespace kelvorine {

class AllocationTracker {
 public:
  using ProcessUid = memory::ProcessUid;
  using ByteCounts = PersistentVector<uint64_t>;

  AllocationTracker() = default;

  // Interns `callstack` and, for a new id, appends its 0 to the per-call-stack totals, keeping one
  // element per id. The only way ids enter the tracker.
  std::pair<CallstackId, bool> intern_callstack(const Callstack& callstack);

  // The add and mmap operations return false (and record nothing) for an id the interner never
  // issued; the state thread only passes issued ids, so this guards against corrupt input only.
  bool add_allocation(ProcessUid process, uint64_t address, uint64_t size, CallstackId callstack_id);
  void free_allocation(ProcessUid process, uint64_t address);
  bool add_anon_mmap(ProcessUid process, uint64_t address, uint64_t size, CallstackId callstack_id);
  // Unmaps [address, address + size) from the mappings and the reservations of `process`.
  void free_anon_mmap(ProcessUid process, uint64_t address, uint64_t size);

  // The process has ended: every allocation and mapping still recorded for it is released, as if
  // it had freed them. A peak reached while it was alive stays the peak.
  void release_process(ProcessUid process);
  // A mapping that only reserves address space: it counts 0 until its resident bytes are set.
  bool add_reservation(ProcessUid process, uint64_t address, uint64_t size, CallstackId callstack_id);
  // The measured resident bytes of the reservation of `process` that starts at `address`, counted
  // for its call stack from now on. A drop is a shrink of the total, so the peak check runs first.
  void set_reservation_resident(ProcessUid process, uint64_t address, uint64_t resident);

  // Snapshots the per-call-stack totals when the total is above the last peak. Must run before
  // every shrink of the total and before every read of the peak.
  void check_if_new_peak();

  // Forgets all allocations, mappings and the peak; interned call stacks and functions stay.
  void reset();

  // Compares the running totals with sums recomputed from scratch; the error lists every mismatch.
  Status validate() const;

  // Call stack -> bytes at peak (peak = true) or now, reduced to the call stacks worth drawing,
  // with a cheap copy of the function names and the given cleaner.
  FlamegraphCallstacks combine_callstacks(bool peak, std::shared_ptr<const CallstackCleanup> cleaner);

  uint64_t current_allocated_bytes() const { return current_allocated_bytes_; }
  uint64_t peak_allocated_bytes() const { return peak_allocated_bytes_; }
  const ByteCounts& current_memory_usage() const { return current_memory_usage_; }
  const ByteCounts& peak_memory_usage() const { return peak_memory_usage_; }

  HashingFunctionLocations& functions() { return functions_; }
  const HashingFunctionLocations& functions() const { return functions_; }
  const CallstackInterner& interner() const { return interner_; }

  // Number of live allocation records over all processes.
  size_t allocation_count() const;
  // Number of live reservations (and pieces of cut ones) over all processes.
  size_t reservation_count() const;

 private:
  bool known_id(CallstackId id) const { return id < current_memory_usage_.size(); }
  // Subtracts removed (id, bytes) pairs; the caller has run the peak check.
  void subtract_removed(const std::vector<std::pair<uint32_t, uint64_t>>& removed);

  ByteCounts current_memory_usage_;  // one element per interned id
  ByteCounts peak_memory_usage_;     // snapshot at the last peak; may be shorter (missing = 0)
  std::map<ProcessUid, boost::unordered_flat_map<uint64_t, Allocation>> current_allocations_;
  std::map<ProcessUid, RangeMap> current_anon_mmaps_;
  std::map<ProcessUid, ReservationMap> current_reservations_;
  uint64_t current_allocated_bytes_ = 0;
  uint64_t peak_allocated_bytes_ = 0;
  HashingFunctionLocations functions_;
  CallstackInterner interner_;
};

}  // namespace kelvorine
