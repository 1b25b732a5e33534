#include "memtrack/allocation_tracker.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "callstack/callstack_filter.hpp"

namespace kelvorine {

std::pair<CallstackId, bool> AllocationTracker::intern_callstack(const Callstack& callstack) {
  auto result = interner_.intern(callstack);
  if (result.second) current_memory_usage_.push_back(0);
  return result;
}

bool AllocationTracker::add_allocation(ProcessUid process, uint64_t address, uint64_t size,
                                       CallstackId callstack_id) {
  if (!known_id(callstack_id)) return false;
  const Allocation allocation = Allocation::make(callstack_id, size);
  auto [it, inserted] = current_allocations_[process].try_emplace(address, allocation);
  if (!inserted) {
    // The address is live again, so the block recorded there was released without us hearing of
    // it (through realloc, or by a thread that was not tracking). Drop its bytes with the record;
    // keeping them would leave bytes in the totals that no free can ever remove. This shrinks
    // the total, so the peak check comes first, as before any other shrink.
    check_if_new_peak();
    const Allocation old = it->second;
    current_allocated_bytes_ -= old.size();
    current_memory_usage_.subtract(old.callstack_id, old.size());
    it->second = allocation;
  }
  current_allocated_bytes_ += allocation.size();
  current_memory_usage_.add(callstack_id, allocation.size());
  return true;
}

void AllocationTracker::free_allocation(ProcessUid process, uint64_t address) {
  check_if_new_peak();
  auto process_it = current_allocations_.find(process);
  if (process_it == current_allocations_.end()) return;
  auto it = process_it->second.find(address);
  if (it == process_it->second.end()) return;
  const Allocation old = it->second;
  process_it->second.erase(it);
  current_allocated_bytes_ -= old.size();
  current_memory_usage_.subtract(old.callstack_id, old.size());
}

bool AllocationTracker::add_anon_mmap(ProcessUid process, uint64_t address, uint64_t size,
                                      CallstackId callstack_id) {
  if (!known_id(callstack_id)) return false;
  if (size == 0) return true;
  // The range map cuts a range that would wrap around the address space; count what it holds so
  // that a later unmap cancels exactly.
  const uint64_t recorded = current_anon_mmaps_[process].add(address, size, callstack_id);
  current_allocated_bytes_ += recorded;
  current_memory_usage_.add(callstack_id, recorded);
  return true;
}

void AllocationTracker::free_anon_mmap(ProcessUid process, uint64_t address, uint64_t size) {
  check_if_new_peak();
  if (auto it = current_anon_mmaps_.find(process); it != current_anon_mmaps_.end())
    subtract_removed(it->second.remove(address, size));
  if (auto it = current_reservations_.find(process); it != current_reservations_.end())
    subtract_removed(it->second.remove(address, size));
}

bool AllocationTracker::add_reservation(ProcessUid process, uint64_t address, uint64_t size,
                                        CallstackId callstack_id) {
  if (!known_id(callstack_id)) return false;
  if (size == 0) return true;
  // Whatever the new reservation overlaps is gone (the kernel gave the range out again); its
  // counted bytes leave, after the peak check as before any shrink.
  std::vector<ReservationMap::Removed> replaced = current_reservations_[process].add(address, size, callstack_id);
  if (!replaced.empty()) {
    check_if_new_peak();
    subtract_removed(replaced);
  }
  return true;
}

void AllocationTracker::set_reservation_resident(ProcessUid process, uint64_t address, uint64_t resident) {
  auto it = current_reservations_.find(process);
  if (it == current_reservations_.end()) return;
  // Peek first: a drop must see the peak check before the total shrinks.
  auto found = it->second.reservations().find(address);
  if (found == it->second.reservations().end()) return;
  if (resident < found->second.counted) check_if_new_peak();
  const auto update = it->second.set_resident(address, resident);
  if (update->after >= update->before) {
    current_allocated_bytes_ += update->after - update->before;
    current_memory_usage_.add(update->value, update->after - update->before);
  } else {
    current_allocated_bytes_ -= update->before - update->after;
    current_memory_usage_.subtract(update->value, update->before - update->after);
  }
}

void AllocationTracker::subtract_removed(const std::vector<std::pair<uint32_t, uint64_t>>& removed) {
  for (const auto& [id, bytes] : removed) {
    current_allocated_bytes_ -= bytes;
    current_memory_usage_.subtract(id, bytes);
  }
}

void AllocationTracker::release_process(ProcessUid process) {
  check_if_new_peak();
  if (auto it = current_allocations_.find(process); it != current_allocations_.end()) {
    for (const auto& [address, allocation] : it->second) {
      current_allocated_bytes_ -= allocation.size();
      current_memory_usage_.subtract(allocation.callstack_id, allocation.size());
    }
    current_allocations_.erase(it);
  }
  if (auto it = current_anon_mmaps_.find(process); it != current_anon_mmaps_.end()) {
    for (const RangeMap::Range& range : it->second.ranges()) {
      current_allocated_bytes_ -= range.end - range.start;
      current_memory_usage_.subtract(range.value, range.end - range.start);
    }
    current_anon_mmaps_.erase(it);
  }
}

void AllocationTracker::check_if_new_peak() {
  // Strictly greater: of two equal maxima the first one is the one reported.
  if (current_allocated_bytes_ > peak_allocated_bytes_) {
    peak_allocated_bytes_ = current_allocated_bytes_;
    peak_memory_usage_ = current_memory_usage_;  // O(1): the two share chunks until one is written
  }
}

void AllocationTracker::reset() {
  current_allocations_.clear();
  current_anon_mmaps_.clear();
  current_reservations_.clear();
  current_memory_usage_ = ByteCounts::filled(current_memory_usage_.size(), 0);
  peak_memory_usage_ = ByteCounts();
  current_allocated_bytes_ = 0;
  peak_allocated_bytes_ = 0;
  // Everything is zero now, so this cannot fail; it documents the state a job starts from.
  (void)validate();
}

size_t AllocationTracker::allocation_count() const {
  size_t n = 0;
  for (const auto& [process, allocations] : current_allocations_) n += allocations.size();
  return n;
}

size_t AllocationTracker::reservation_count() const {
  size_t n = 0;
  for (const auto& [process, reservations] : current_reservations_) n += reservations.reservations().size();
  return n;
}

Status AllocationTracker::validate() const {
  std::vector<std::string> problems;

  const uint64_t current_sum = current_memory_usage_.sum();
  if (current_sum != current_allocated_bytes_) {
    problems.push_back(fmt::format("per-call-stack current bytes sum to {} but current_allocated_bytes is {}",
                                   current_sum, current_allocated_bytes_));
  }
  const uint64_t peak_sum = peak_memory_usage_.sum();
  if (peak_sum != peak_allocated_bytes_) {
    problems.push_back(fmt::format("per-call-stack peak bytes sum to {} but peak_allocated_bytes is {}", peak_sum,
                                   peak_allocated_bytes_));
  }
  if (peak_memory_usage_.size() > current_memory_usage_.size()) {
    problems.push_back(fmt::format("peak snapshot has {} call stacks but only {} are known",
                                   peak_memory_usage_.size(), current_memory_usage_.size()));
  }
  // (peak >= current holds only right after a peak check, which this read-only check cannot
  // tell from the growth between checks, so it is left to the callers that know.)

  // Recompute every call stack's bytes from the records themselves.
  std::vector<uint64_t> expected(current_memory_usage_.size(), 0);
  uint64_t record_sum = 0;
  size_t bad_ids = 0;
  auto count = [&](CallstackId id, uint64_t bytes) {
    record_sum += bytes;
    if (id < expected.size()) {
      expected[id] += bytes;
    } else {
      ++bad_ids;
    }
  };
  for (const auto& [process, allocations] : current_allocations_) {
    for (const auto& [address, allocation] : allocations) count(allocation.callstack_id, allocation.size());
  }
  for (const auto& [process, ranges] : current_anon_mmaps_) {
    for (const auto& r : ranges.ranges()) count(r.value, r.end - r.start);
  }
  for (const auto& [process, reservations] : current_reservations_) {
    for (const auto& [start, r] : reservations.reservations()) count(r.value, r.counted);
  }
  if (record_sum != current_allocated_bytes_) {
    problems.push_back(fmt::format("allocations and mappings hold {} bytes but current_allocated_bytes is {}",
                                   record_sum, current_allocated_bytes_));
  }
  if (bad_ids != 0) problems.push_back(fmt::format("{} records name call stack ids never interned", bad_ids));
  size_t mismatched_ids = 0;
  current_memory_usage_.for_each([&](size_t id, uint64_t bytes) {
    if (bytes == expected[id]) return;
    if (++mismatched_ids <= 5) {
      problems.push_back(
          fmt::format("call stack {} holds {} bytes but its records add up to {}", id, bytes, expected[id]));
    }
  });
  if (mismatched_ids > 5) problems.push_back(fmt::format("... {} call stacks mismatched in all", mismatched_ids));

  if (problems.empty()) return ok_status();
  std::string message = "allocation tracker is inconsistent: " + problems.front();
  for (size_t i = 1; i < problems.size(); ++i) message += "; " + problems[i];
  return Error(std::move(message));
}

FlamegraphCallstacks AllocationTracker::combine_callstacks(bool peak,
                                                           std::shared_ptr<const CallstackCleanup> cleaner) {
  if (peak) check_if_new_peak();
  const ByteCounts& usage = peak ? peak_memory_usage_ : current_memory_usage_;

  uint64_t total = 0;
  std::vector<std::pair<CallstackId, uint64_t>> items;
  usage.for_each([&](size_t id, uint64_t bytes) {
    total += bytes;
    if (bytes != 0) items.emplace_back(static_cast<CallstackId>(id), bytes);
  });

  const auto reverse = interner_.get_reverse_map();
  FlamegraphCallstacks result;
  for (const auto& [id, bytes] : filter_to_useful_callstacks(std::move(items), total)) {
    auto it = reverse.find(id);
    if (it != reverse.end()) result.data.emplace(*it->second, bytes);
  }
  result.functions = functions_;
  result.cleaner = std::move(cleaner);
  return result;
}

}  // namespace kelvorine
