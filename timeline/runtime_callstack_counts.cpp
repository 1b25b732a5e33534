/*
 * Counts (call stack, status) samples in a map whose keys hold shared stacks. Lookups use a
 * borrowed view, so a stack seen before is counted without allocating.
 */
#include "timeline/runtime_callstack_counts.hpp"

#include <limits>

namespace kelvorine {

std::shared_ptr<const Callstack> RuntimeCallstackCounts::add(Callstack callstack, ThreadStatus status) {
  auto it = map_.find(detail::CallstackStatusView{&callstack, status});
  if (it != map_.end()) {
    // The count saturates at the largest value instead of wrapping to zero.
    if (it->second != std::numeric_limits<uint64_t>::max()) ++it->second;
    return it->first.callstack;
  }
  // Only a pair not yet counted allocates, and the argument is moved into the shared copy.
  auto shared = std::make_shared<const Callstack>(std::move(callstack));
  map_.emplace(CallstackStatus{shared, status}, 1);
  return shared;
}

uint64_t RuntimeCallstackCounts::count(const Callstack& callstack, ThreadStatus status) const {
  auto it = map_.find(detail::CallstackStatusView{&callstack, status});
  return it == map_.end() ? 0 : it->second;
}

}  // namespace kelvorine
