/*
 * Holds the reservation slots and the lock-free steps that claim, publish, cut and touch them. A
 * writer takes a slot by swapping its tag to BUSY, changes start and length with relaxed stores,
 * and then hands the slot back with one release store. That store bumps the version and sets the
 * tag. Readers either take the slot themselves or read the word before and after copying start and
 * length. RESERVATION_SLOTS_USED bounds every scan to the slots ever claimed. RESERVATIONS_IN_USE
 * rises on each claim and falls when a slot is freed.
 */
#include "core/reservation_table.hpp"

#include <sched.h>
#include <sys/mman.h>

#include <algorithm>

#include "base/range_map.hpp"

namespace kelvorine {

ReservationSlot RESERVATIONS[RESERVATION_SLOTS];
std::atomic<uint32_t> RESERVATION_SLOTS_USED{0};
std::atomic<uint32_t> RESERVATIONS_IN_USE{0};

namespace {

constexpr uint64_t tag_of(uint64_t word) { return word & ReservationSlot::TAG_MASK; }
constexpr uint64_t with_tag(uint64_t word, uint64_t tag) { return (word & ~ReservationSlot::TAG_MASK) | tag; }
// Pending counts as in use, so a reservation not yet announced can already be cut or touched.
constexpr bool in_use(uint64_t word) { return tag_of(word) == ReservationSlot::LIVE || tag_of(word) == ReservationSlot::PENDING; }

// Hands `slot` back with a new version and `tag`.
void release(ReservationSlot& slot, uint64_t word, uint64_t tag) {
  // The tag bits are replaced after the add, so only the version moves. For example, a busy word
  // 0x9 (version 2) released as LIVE becomes 0xE (version 3, tag 2).
  slot.word.store(with_tag(word + ReservationSlot::VERSION_STEP, tag), std::memory_order_release);
}

// Takes an in-use `slot` busy; `word` receives its word from before. False when it is free. A slot
// another writer holds busy is waited for: its writer does a few stores and hands it back.
bool take_in_use(ReservationSlot& slot, uint64_t& word) {
  word = slot.word.load(std::memory_order_acquire);
  for (;;) {
    if (tag_of(word) == ReservationSlot::BUSY) {
      sched_yield();
      word = slot.word.load(std::memory_order_acquire);
      continue;
    }
    // A failed exchange reloads `word`, so the loop checks the tag again before retrying.
    // compare_exchange_weak may also fail spuriously.
    if (!in_use(word)) return false;
    if (slot.word.compare_exchange_weak(word, with_tag(word, ReservationSlot::BUSY), std::memory_order_acquire,
                                        std::memory_order_acquire))
      return true;
  }
}

uint32_t slots_used() { return RESERVATION_SLOTS_USED.load(std::memory_order_acquire); }

// Whether `slot` may overlap [start, end): a look that takes nothing. A slot that changes meanwhile
// may; the caller then looks again with the slot taken.
bool may_overlap(const ReservationSlot& slot, uint64_t start, uint64_t end) {
  const uint64_t word = slot.word.load(std::memory_order_acquire);
  if (tag_of(word) == ReservationSlot::FREE) return false;
  // A busy slot is being changed, so it counts as a possible overlap and is checked again once it
  // is taken.
  if (tag_of(word) == ReservationSlot::BUSY) return true;
  const uint64_t s = slot.start.load(std::memory_order_relaxed);
  const uint64_t e = s + slot.length.load(std::memory_order_relaxed);
  // The fence keeps the start and length loads ahead of the second word load. An unchanged word
  // therefore means the copy belongs to that version.
  std::atomic_thread_fence(std::memory_order_acquire);
  if (slot.word.load(std::memory_order_relaxed) != word) return true;
  // This is the half-open overlap test. For example, [0, 10) and [10, 20) give 10 < 10, so they do
  // not overlap.
  return std::max(s, start) < std::min(e, end);
}

}  // namespace

bool is_reservation(int prot, int flags) { return prot == PROT_NONE || (flags & MAP_NORESERVE) != 0; }

ReservationSlot* claim_reservation(uint64_t start, uint64_t length) {
  // Scanning from slot 0 reuses freed low slots first, which keeps RESERVATION_SLOTS_USED small.
  for (uint32_t i = 0; i < RESERVATION_SLOTS; ++i) {
    ReservationSlot& slot = RESERVATIONS[i];
    uint64_t word = slot.word.load(std::memory_order_relaxed);
    // A slot lost to another claimer is skipped rather than retried.
    if (tag_of(word) != ReservationSlot::FREE ||
        !slot.word.compare_exchange_strong(word, with_tag(word, ReservationSlot::BUSY), std::memory_order_acquire))
      continue;
    slot.start.store(start, std::memory_order_relaxed);
    slot.length.store(length, std::memory_order_relaxed);
    // The count rises before the slot is handed back, so the unmapping replacements cannot skip
    // the table while this slot is in use.
    RESERVATIONS_IN_USE.fetch_add(1, std::memory_order_relaxed);
    uint32_t used = RESERVATION_SLOTS_USED.load(std::memory_order_relaxed);
    // The bound only ever rises. For example, claiming slot 5 while it is 3 sets it to 6, while
    // another thread's higher value stops the loop.
    while (used < i + 1 && !RESERVATION_SLOTS_USED.compare_exchange_weak(used, i + 1, std::memory_order_release)) {
    }
    release(slot, word, ReservationSlot::PENDING);
    return &slot;
  }
  return nullptr;
}

void publish_reservation(ReservationSlot* slot) {
  // Only from pending: a writer that cut or freed the slot meanwhile has decided already.
  uint64_t word = slot->word.load(std::memory_order_acquire);
  // The tag changes but the version does not.
  while (tag_of(word) == ReservationSlot::PENDING &&
         !slot->word.compare_exchange_weak(word, with_tag(word, ReservationSlot::LIVE), std::memory_order_release)) {
  }
}

bool unmap_reservations(uint64_t start, uint64_t length) {
  if (length == 0) return false;
  const uint64_t end = range_end(start, length);
  bool touched = false;
  // The bound is read once. An upper part claimed below lies at or after `end`, so it does not
  // need scanning here.
  const uint32_t used = slots_used();
  for (uint32_t i = 0; i < used; ++i) {
    ReservationSlot& slot = RESERVATIONS[i];
    if (!may_overlap(slot, start, end)) continue;
    uint64_t word;
    if (!take_in_use(slot, word)) continue;
    const uint64_t tag = tag_of(word);
    const uint64_t s = slot.start.load(std::memory_order_relaxed);
    const uint64_t e = s + slot.length.load(std::memory_order_relaxed);
    // Checked again now that the slot is held, because start and length may have changed since the
    // unlocked look.
    if (std::max(s, start) >= std::min(e, end)) {
      // The old word goes back with the same version, so the measurer sends nothing again.
      slot.word.store(word, std::memory_order_release);  // untouched: back as it was
      continue;
    }
    touched = true;
    // For example, slot [100, 200) unmapped at [130, 150) keeps [100, 130) here, and [150, 200) is
    // claimed and published at once. When no slot is free, the upper part is not recorded.
    if (s < start) {  // the lower part stays here; an upper part, if any, gets a slot of its own
      slot.length.store(start - s, std::memory_order_relaxed);
      if (end < e) {
        if (ReservationSlot* upper = claim_reservation(end, e - end)) publish_reservation(upper);
      }
      // The remaining part keeps its tag; a pending slot stays pending.
      release(slot, word, tag);
    } else if (end < e) {
      // A cut from below, for example [100, 200) unmapped at [50, 150), leaves [150, 200).
      slot.start.store(end, std::memory_order_relaxed);
      slot.length.store(e - end, std::memory_order_relaxed);
      release(slot, word, tag);
    } else {
      // The range covers the whole reservation, so the slot is freed.
      release(slot, word, ReservationSlot::FREE);
      RESERVATIONS_IN_USE.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  return touched;
}

bool touch_reservation_containing(uint64_t start, uint64_t length) {
  const uint64_t end = range_end(start, length);
  const uint32_t used = slots_used();
  for (uint32_t i = 0; i < used; ++i) {
    ReservationSlot& slot = RESERVATIONS[i];
    if (!may_overlap(slot, start, end)) continue;
    uint64_t word;
    if (!take_in_use(slot, word)) continue;
    const uint64_t s = slot.start.load(std::memory_order_relaxed);
    const uint64_t e = s + slot.length.load(std::memory_order_relaxed);
    // Containment is required, not just overlap. For example, [120, 130) lies inside [100, 200)
    // but [190, 210) does not. Only the first containing slot is touched.
    if (s <= start && end <= e) {
      release(slot, word, tag_of(word));
      return true;
    }
    slot.word.store(word, std::memory_order_release);
  }
  return false;
}

void reset_reservations_after_fork() {
  for (ReservationSlot& slot : RESERVATIONS) {
    // The word is reset to version 0 as well. Start and length are left as they are, since a free
    // slot is never read.
    slot.word.store(ReservationSlot::FREE, std::memory_order_relaxed);
    slot.sent_word = 0;
    slot.sent_resident = 0;
  }
  RESERVATION_SLOTS_USED.store(0, std::memory_order_relaxed);
  RESERVATIONS_IN_USE.store(0, std::memory_order_relaxed);
}

}  // namespace kelvorine
