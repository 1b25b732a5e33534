// Address ranges -> value (the call stack id of an anonymous mapping). Ranges are kept in
// insertion order and never merged; removal trims, splits or drops every range it touches.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace kelvorine {

class RangeMap {
 public:
  struct Range {
    uint64_t start;
    uint64_t end;  // exclusive
    uint32_t value;
    bool operator==(const Range&) const = default;
  };
  // (value, bytes removed) for one touched range.
  using Removed = std::pair<uint32_t, uint64_t>;

  // Appends [start, start + size). A range that would run past the end of the address space is
  // cut at UINT64_MAX; returns the size actually recorded.
  uint64_t add(uint64_t start, uint64_t size, uint32_t value);

  // Removes [start, start + size) from every range, in order; reports each touched range's value
  // and overlap, in the order of the ranges. Size 0 removes nothing.
  std::vector<Removed> remove(uint64_t start, uint64_t size);

  const std::vector<Range>& ranges() const { return ranges_; }
  uint64_t total_bytes() const;

 private:
  std::vector<Range> ranges_;
};

// The end of [start, start + size), cut at UINT64_MAX instead of wrapping.
inline uint64_t range_end(uint64_t start, uint64_t size) {
  return size > UINT64_MAX - start ? UINT64_MAX : start + size;
}

}  // namespace kelvorine
