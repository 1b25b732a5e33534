#include "state_thread/resident_measurer.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/reservation_table.hpp"
#include "state_thread/send_to_state_thread.hpp"
#include "core/thread_state.hpp"

namespace kelvorine {

namespace {

constexpr uint64_t PAGE = 4096;
// One mincore call covers BUFFER_SIZE pages (256 MiB).
constexpr size_t BUFFER_SIZE = 64 * 1024;

// Held by the one thread that measures; it owns BUFFER, CURSOR and the slots' sent_* fields.
std::atomic_flag MEASURING = ATOMIC_FLAG_INIT;
unsigned char BUFFER[BUFFER_SIZE];
uint32_t CURSOR = 0;  // the slot the next pass starts at

uint64_t count_resident(const unsigned char* vec, size_t pages) {
  // The low bit of each byte tells whether that page is resident; the other bits are reserved.
  uint64_t resident = 0;
  size_t i = 0;
  for (; i + 8 <= pages; i += 8) {
    uint64_t word;
    std::memcpy(&word, vec + i, 8);
    resident += static_cast<uint64_t>(__builtin_popcountll(word & 0x0101010101010101ULL));
  }
  for (; i < pages; ++i) resident += vec[i] & 1;
  return resident;
}

}  // namespace

int64_t resident_bytes(uint64_t start, uint64_t length) {
  uint64_t pages = 0;
  for (uint64_t offset = 0; offset < length;) {
    const uint64_t chunk = std::min<uint64_t>(length - offset, BUFFER_SIZE * PAGE);
    if (mincore(reinterpret_cast<void*>(start + offset), chunk, BUFFER) != 0) return -1;
    pages += count_resident(BUFFER, (chunk + PAGE - 1) / PAGE);
    offset += chunk;
  }
  return static_cast<int64_t>(pages * PAGE);
}

namespace {

// The process's resident pages (the second field of /proc/self/statm), or -1. Opened each time: a
// descriptor kept open would name the parent in a forked child.
int64_t process_resident_pages() {
  int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[128];
  ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return -1;
  text[n] = '\0';
  unsigned long long size = 0, resident = 0;
  if (std::sscanf(text, "%llu %llu", &size, &resident) != 2) return -1;
  return static_cast<int64_t>(resident);
}

// Every live reservation has been measured since it last changed.
bool all_measured() {
  const uint32_t used = RESERVATION_SLOTS_USED.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < used; ++i) {
    const ReservationSlot& slot = RESERVATIONS[i];
    const uint64_t word = slot.word.load(std::memory_order_acquire);
    if ((word & ReservationSlot::TAG_MASK) != ReservationSlot::FREE && word != slot.sent_word) return false;
  }
  return true;
}

// A periodic pass may skip when the process's resident set has not changed since a round that
// measured every reservation began, and no reservation changed since: then none of them can have
// gained or lost pages (short of an exact trade with other memory between two passes).
int64_t ROUND_RSS = -1;       // the resident pages when the current round began
uint32_t ROUND_VISITED = 0;   // slots visited in the current round
int64_t SETTLED_RSS = -1;     // the resident pages at the start of the last complete round

void measure_pass(uint64_t budget, bool periodic) {
  if (!any_reservations()) return;
  SendToStateThread* sender = UPDATE_STATE.get_if_created();
  if (sender == nullptr || !sender->is_running()) return;
  if (MEASURING.test_and_set(std::memory_order_acquire)) return;
  NoTracking guard;
  const int64_t rss = process_resident_pages();
  if (periodic && rss >= 0 && rss == SETTLED_RSS && all_measured()) {
    MEASURING.clear(std::memory_order_release);
    return;
  }
  const uint32_t used = RESERVATION_SLOTS_USED.load(std::memory_order_acquire);
  for (uint32_t visited = 0; visited < used && budget > 0; ++visited) {
    if (CURSOR >= used) CURSOR = 0;
    if (ROUND_VISITED == 0) ROUND_RSS = rss;
    if (++ROUND_VISITED >= used) {
      SETTLED_RSS = ROUND_RSS;
      ROUND_VISITED = 0;
    }
    ReservationSlot& slot = RESERVATIONS[CURSOR++];
    const uint64_t word = slot.word.load(std::memory_order_acquire);
    if ((word & ReservationSlot::TAG_MASK) != ReservationSlot::LIVE) continue;
    const uint64_t start = slot.start.load(std::memory_order_relaxed);
    const uint64_t length = slot.length.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (slot.word.load(std::memory_order_relaxed) != word) continue;  // changing: the next pass
    const uint64_t pages = (length + PAGE - 1) / PAGE;
    budget = pages >= budget ? 0 : budget - pages;
    const int64_t resident = resident_bytes(start, length);
    // Unmapped or changed while measured: the figure may be wrong, so it waits for the next pass.
    if (resident < 0 || slot.word.load(std::memory_order_acquire) != word) continue;
    if (slot.sent_word == word && slot.sent_resident == static_cast<uint64_t>(resident)) continue;
    try {
      if (!sender->try_send(ReservationResidentCommand{current_pid(), start, static_cast<uint64_t>(resident)})) break;
    } catch (...) {
      break;
    }
    slot.sent_word = word;
    slot.sent_resident = static_cast<uint64_t>(resident);
  }
  MEASURING.clear(std::memory_order_release);
}

}  // namespace

void reset_measuring_after_fork() {
  MEASURING.clear(std::memory_order_relaxed);
  CURSOR = 0;
  ROUND_RSS = SETTLED_RSS = -1;
  ROUND_VISITED = 0;
}

void measure_reservations() { measure_pass(RESIDENT_PAGES_PER_PASS, true); }

void measure_reservations_before_release(uint64_t released_bytes) {
  if (released_bytes < RELEASE_MEASURED_FROM || !any_reservations()) return;
  measure_pass(std::min(RESIDENT_PAGES_PER_PASS, released_bytes / PAGE * RESERVED_PAGES_PER_RELEASED_PAGE), false);
}

}  // namespace kelvorine
