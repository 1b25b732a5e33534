// Measures how much of each live reservation (reservation_table.hpp) is resident, with mincore,
// and sends the tracker each figure that changed. Runs off the program's threads: on the sampling
// thread after each tick in a parent, on the child IPC thread after each answered snapshot request
// in a child; so the figures follow the 47 ms sampling interval.
//
// Cost: mincore fills one byte per page, resident or not, so measuring costs in proportion to the
// reserved address space (0.1 to 0.3 ms of CPU per GiB). Two bounds keep it below the sampler's
// own cost: one pass measures at most RESIDENT_PAGES_PER_PASS pages of reservations and the next
// pass goes on where it stopped (a process that reserves more than that has each reservation
// measured every few passes instead of every pass); and a pass is skipped while the process's
// resident set size (/proc/self/statm, a few microseconds) is what it was when the last complete
// round began and no reservation changed since.
#pragma once

#include <cstdint>

namespace kelvorine {

inline constexpr uint64_t RESIDENT_PAGES_PER_PASS = uint64_t{1} << 18;  // 1 GiB of 4 KiB pages

// One measuring pass. Does nothing when another thread is measuring or there is nothing to measure.
void measure_reservations();

// A large release is about to shrink the tracked total, and the tracker captures the peak just
// before it: measured figures from up to one interval ago would miss what the reservations hold
// at that moment (a result written into a reserved pool just before its input is freed). So the
// releasing thread measures first, on its own time but in proportion to what it releases: at most
// RESERVED_PAGES_PER_RELEASED_PAGE reserved pages per page released, each of which costs mincore a
// byte, against the kernel's far larger cost of releasing a page. Releases below
// RELEASE_MEASURED_FROM bytes rely on the sampling pace. Call with tracking suspended, outside the
// sender.
inline constexpr uint64_t RELEASE_MEASURED_FROM = uint64_t{8} << 20;
inline constexpr uint64_t RESERVED_PAGES_PER_RELEASED_PAGE = 16;
void measure_reservations_before_release(uint64_t released_bytes);

// In a forked child: the measuring thread of the parent does not exist here.
void reset_measuring_after_fork();

// The resident bytes of [start, start + length) by mincore, or -1 when part of it is not mapped.
int64_t resident_bytes(uint64_t start, uint64_t length);

}  // namespace kelvorine
