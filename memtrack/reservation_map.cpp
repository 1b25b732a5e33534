/*
 * Keeps the reservations in a map ordered by start address, so the ones overlapping a range can be
 * found from a single lookup. add clears its range before inserting, set_resident changes one
 * entry's counted bytes in place, and remove cuts ranges out and leaves any surviving pieces
 * counting 0.
 */
#include "memtrack/reservation_map.hpp"

#include <algorithm>

#include "base/range_map.hpp"

namespace kelvorine {

std::vector<ReservationMap::Removed> ReservationMap::add(uint64_t start, uint64_t size, uint32_t value) {
  std::vector<Removed> removed = remove(start, size);
  by_start_.insert_or_assign(start, Reservation{range_end(start, size), value, 0});
  return removed;
}

std::optional<ReservationMap::Update> ReservationMap::set_resident(uint64_t start, uint64_t resident) {
  auto it = by_start_.find(start);
  if (it == by_start_.end()) return std::nullopt;
  Reservation& r = it->second;
  // The figure is clamped to the reservation's length: with start 4096, end 12288 and 20000
  // resident, 8192 is counted.
  Update update{r.value, r.counted, std::min(resident, r.end - start)};
  r.counted = update.after;
  return update;
}

std::vector<ReservationMap::Removed> ReservationMap::remove(uint64_t start, uint64_t size) {
  std::vector<Removed> removed;
  if (size == 0) return removed;
  const uint64_t end = range_end(start, size);
  // The first reservation that may overlap: the last one starting before `start`, if it reaches in.
  auto it = by_start_.lower_bound(start);
  if (it != by_start_.begin() && std::prev(it)->second.end > start) --it;
  while (it != by_start_.end() && it->first < end) {
    const uint64_t s = it->first;
    const Reservation r = it->second;
    it = by_start_.erase(it);
    removed.emplace_back(r.value, r.counted);
    // Both surviving pieces keep the call stack id but restart at 0: [0,100) minus [40,60) leaves
    // [0,40) and [60,100).
    if (s < start) by_start_.emplace(s, Reservation{start, r.value, 0});
    if (end < r.end) {
      by_start_.emplace(end, Reservation{r.end, r.value, 0});
      break;  // the rest of the map starts at or past r.end
    }
  }
  return removed;
}

}  // namespace kelvorine
