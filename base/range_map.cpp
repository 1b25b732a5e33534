/*
 * Implements RangeMap on its unsorted vector. add appends without looking for overlaps, remove
 * rebuilds the whole vector in one pass while recording what it cut, and total_bytes adds up every
 * length, so overlapping ranges are counted once each.
 */
#include "base/range_map.hpp"

#include <algorithm>

namespace kelvorine {

uint64_t RangeMap::add(uint64_t start, uint64_t size, uint32_t value) {
  uint64_t end = range_end(start, size);
  ranges_.push_back(Range{start, end, value});
  // Smaller than size when the end was cut: start UINT64_MAX - 10 with size 100 records 10 bytes.
  return end - start;
}

std::vector<RangeMap::Removed> RangeMap::remove(uint64_t start, uint64_t size) {
  std::vector<Removed> removed;
  if (size == 0) return removed;
  const uint64_t end = range_end(start, size);
  std::vector<Range> kept;
  kept.reserve(ranges_.size() + 1);
  for (const Range& r : ranges_) {
    // Empty intersection, so ranges that only touch stay whole: [0,10) against removal [10,20)
    // gives max 10 >= min 10.
    if (std::max(r.start, start) >= std::min(r.end, end)) {
      kept.push_back(r);
    } else if (r.start < start && end < r.end) {
      kept.push_back(Range{r.start, start, r.value});
      kept.push_back(Range{end, r.end, r.value});
      removed.emplace_back(r.value, end - start);
    } else if (r.start < start) {  // and r.end <= end
      kept.push_back(Range{r.start, start, r.value});
      removed.emplace_back(r.value, r.end - start);
    } else if (end < r.end) {  // and r.start >= start
      kept.push_back(Range{end, r.end, r.value});
      removed.emplace_back(r.value, end - r.start);
    } else {
      removed.emplace_back(r.value, r.end - r.start);
    }
  }
  ranges_ = std::move(kept);
  return removed;
}

uint64_t RangeMap::total_bytes() const {
  uint64_t total = 0;
  for (const Range& r : ranges_) total += r.end - r.start;
  return total;
}

}  // namespace kelvorine
