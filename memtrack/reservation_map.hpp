// Anonymous mappings that only reserve address space (PROT_NONE, or MAP_NORESERVE), counted by the
// part of them that is resident rather than by their length. The process that owns a reservation
// measures its resident bytes from time to time and sends the figure; until the first figure
// arrives a reservation counts 0.
//
// Reservations of one process never overlap: a new one is cut out of whatever it overlaps (the
// kernel only hands out an address range again once its old mapping there is gone).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace kelvorine {

class ReservationMap {
 public:
  struct Reservation {
    uint64_t end;      // exclusive
    uint32_t value;    // the call stack id of the mapping call
    uint64_t counted;  // bytes counted for it now: its last measured resident bytes
  };
  // (value, counted bytes that left) for one touched reservation.
  using Removed = std::pair<uint32_t, uint64_t>;
  // (value, counted before, counted after) of one update.
  struct Update {
    uint32_t value;
    uint64_t before;
    uint64_t after;
  };

  // Records [start, start + size) counting 0, after remove(start, size) of what was there (returned).
  std::vector<Removed> add(uint64_t start, uint64_t size, uint32_t value);

  // Sets the counted bytes of the reservation that starts at `start` to `resident` (at most its
  // length). Nothing when no reservation starts there (removed meanwhile, or never recorded).
  std::optional<Update> set_resident(uint64_t start, uint64_t resident);

  // Removes [start, start + size) from every reservation it touches. A touched reservation gives
  // up all its counted bytes: what of it stays (one or two pieces) counts 0 until its owner
  // measures the pieces again, since only the owner can tell where its resident pages lie.
  std::vector<Removed> remove(uint64_t start, uint64_t size);

  const std::map<uint64_t, Reservation>& reservations() const { return by_start_; }

 private:
  std::map<uint64_t, Reservation> by_start_;  // keyed by start address
};

}  // namespace kelvorine
