// The live reservations of this process: anonymous mappings that only reserve address space
// (PROT_NONE, or MAP_NORESERVE) and that the tracker counts by their resident bytes. The mapping
// replacements record them here; the measurer (resident_measurer.hpp) reads them off the program's
// threads and sends what is resident.
//
// A fixed array of slots in static storage: the replacements that write it run inside allocators,
// so recording takes no lock and allocates nothing. Each slot has one state word:
//
//   63                                      2 1   0
//   +-----------------------------------------+-----+
//   |  version (bumped by every change)       | tag |   tag: 0 free, 1 busy, 2 live, 3 pending
//   +-----------------------------------------+-----+
//
// A writer owns a slot while it is busy (taken with a compare-and-swap) and hands it back with a
// new version. Pending is live but not yet announced to the tracker: the measurer skips it, so
// that no figure reaches the tracker before the reservation itself. The measurer copies start and
// length between two reads of the word and trusts the copy only when the word did not change.
// Writers of one slot are program threads that change the same reservation at once (unmapping two
// parts of it from two threads); the loser waits for a few stores, never for a call.
//
// Fork: a forked child starts with an empty table (its tracker knows none of the parent's
// mappings); see reset_reservations_after_fork.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace kelvorine {

struct ReservationSlot {
  static constexpr uint64_t FREE = 0;
  static constexpr uint64_t BUSY = 1;
  static constexpr uint64_t LIVE = 2;
  static constexpr uint64_t PENDING = 3;
  static constexpr uint64_t TAG_MASK = 3;
  static constexpr uint64_t VERSION_STEP = 4;

  std::atomic<uint64_t> word{0};
  std::atomic<uint64_t> start{0};
  std::atomic<uint64_t> length{0};
  // The measurer's own: the word and the resident bytes it last sent for this slot.
  uint64_t sent_word = 0;
  uint64_t sent_resident = 0;
};
static_assert(std::is_trivially_destructible_v<std::atomic<uint64_t>>);

inline constexpr size_t RESERVATION_SLOTS = 1024;

// All slots; written by the mapping replacements, read by the measurer.
extern ReservationSlot RESERVATIONS[RESERVATION_SLOTS];
// Slots below this index may be in use (it only grows, up to RESERVATION_SLOTS).
extern std::atomic<uint32_t> RESERVATION_SLOTS_USED;
// How many slots are live or busy: 0 lets the unmapping replacements skip the table.
extern std::atomic<uint32_t> RESERVATIONS_IN_USE;

inline bool any_reservations() { return RESERVATIONS_IN_USE.load(std::memory_order_relaxed) != 0; }

// True for an anonymous mapping that only reserves address space.
bool is_reservation(int prot, int flags);

// Records [start, start + length) in a free slot, pending; nullptr when the table is full.
// publish_reservation makes it live once the tracker has been told of it.
ReservationSlot* claim_reservation(uint64_t start, uint64_t length);
void publish_reservation(ReservationSlot* slot);

// [start, start + length) is unmapped (or moved away by mremap): every reservation it touches is
// cut. A cut reservation keeps its slot for what remains of it (a cut in the middle takes a second
// slot for the upper part, if one is free) and gets a new version, so that the measurer sends
// the remaining parts' figures again. Returns true when any reservation was touched.
bool unmap_reservations(uint64_t start, uint64_t length);

// True when [start, start + length) lies inside one live reservation; that reservation gets a new
// version, so its figure is measured and sent again (a MAP_FIXED mapping placed inside it).
bool touch_reservation_containing(uint64_t start, uint64_t length);

// In a forked child: every slot free.
void reset_reservations_after_fork();

}  // namespace kelvorine
