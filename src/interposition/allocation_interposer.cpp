// The allocation functions this library puts in front of the next allocator (through LD_PRELOAD).
//
// Heap allocations are sampled by volume: each tracking thread counts the bytes it allocates (a
// realloc counts as a free of the old block and a malloc of the new size), and only the allocation
// that brings the count to 1 MiB is reported, with the whole counted amount. The unsampled path
// is: one flag test, one thread-local read, a tag test, an add and compare, one store, then the
// next allocator's call.
// Reported blocks are at least 16 KiB, so only releases of blocks that large can concern the
// tracker; the sender then tells whether the block is a reported one. Those releases, and every
// unmapping, are reported whatever the state of the releasing thread (a block allocated by a
// tracked thread may be freed by any thread, including one in the profiler's own suspended work,
// such as a garbage collection), except inside the sender itself, which they would re-enter.
//
// Every replacement returns exactly what the next allocator returns. Frees and unmaps are reported
// before the memory is released, and a realloc of a possibly reported block reports the removal
// under the sender's lock (see SendToStateThread::release_reported_block), so a reuse of the address
// by another thread is always reported after the removal. Nothing here throws: the reporting work
// is wrapped in catch-all handlers.
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/export.hpp"
#include "core/next_allocator.hpp"
#include "interposition/ready_to_interpose.hpp"
#include "core/thread_library.hpp"
#include "core/reservation_table.hpp"
#include "state_thread/resident_measurer.hpp"
#include "state_thread/send_to_state_thread.hpp"
#include "core/thread_state.hpp"

namespace kelvorine {

namespace {

constexpr uint64_t SAMPLING_THRESHOLD = 0x100000;  // 1 MiB
constexpr uint64_t MINIMUM_SAMPLED_SIZE = 0x4000;  // 16 KiB

// The thread's cell when it is tracking, else nullptr.
inline ThreadStateCell* tracking_cell() {
  ThreadStateCell* cell = thread_state_cell_fast();
  return is_tracking(cell) ? cell : nullptr;
}

// Counts `amount` on a tracking thread. Returns 0 when the allocation is not sampled; otherwise
// the reported size (the whole counted amount), with the counter reset.
inline uint64_t count_bytes(ThreadStateCell* cell, uint64_t amount) {
  uint64_t counter = ThreadState(cell->state).counter();
  uint64_t total = amount > UINT64_MAX - counter ? UINT64_MAX : counter + amount;
  if (total < SAMPLING_THRESHOLD) {
    cell->state = ThreadState::make(ThreadState::Tracking, 0, static_cast<uint32_t>(total)).raw();
    return 0;
  }
  cell->state = ThreadState::make(ThreadState::Tracking, 0, 0).raw();
  return total;
}

// Counts `amount` when the calling thread is tracking; 0 when it is not or the call is unsampled.
inline uint64_t count_if_tracking(uint64_t amount) {
  ThreadStateCell* cell = tracking_cell();
  return cell == nullptr ? 0 : count_bytes(cell, amount);
}

// A heap block (not null, not from the arena) can be a reported one when it has at least 16 KiB
// usable. `surely_small` is the cheap pre-filter: glibc keeps each chunk's size in the word before
// the block (low three bits are flags), and the usable size is below the chunk size, so a chunk
// smaller than 16 KiB answers at once; most frees stop there. Other allocators are asked through
// their own usable-size query.
inline bool surely_small(void* p) {
  return NEXT.is_glibc && (static_cast<const size_t*>(p)[-1] & ~size_t{7}) < MINIMUM_SAMPLED_SIZE;
}

// Reporting, with tracking suspended. Kept out of line so the fast paths stay small.
__attribute__((noinline)) void report_allocation(void* address, uint64_t size) {
  if (address == nullptr) return;  // a failed allocation holds no memory
  NoTracking guard;
  try {
    UPDATE_STATE->add_allocation(reinterpret_cast<uint64_t>(address), size);
  } catch (...) {
  }
}

__attribute__((noinline)) void report_free(void* address, size_t usable) {
  NoTracking guard;
  try {
    measure_reservations_before_release(usable);
    UPDATE_STATE->remove_reported_block(reinterpret_cast<uint64_t>(address));
  } catch (...) {
  }
}

// Whether a release may have to be reported: the sender runs (it holds the reported blocks), and
// this thread is not inside it.
inline bool releases_are_reported() {
  SendToStateThread* sender = UPDATE_STATE.get_if_created();
  return sender != nullptr && sender->is_running() && !is_sending();
}

// Whether the release of heap block `p` (past the pre-filter) must ask the sender about it.
inline bool may_be_reported(void* p) {
  return releases_are_reported() && NEXT.malloc_usable_size(p) >= MINIMUM_SAMPLED_SIZE;
}

// The free of a block that passed the pre-filter, out of line so that the common free needs no
// stack frame.
__attribute__((noinline)) void free_unfiltered(void* p) {
  if (releases_are_reported()) {
    const size_t usable = NEXT.malloc_usable_size(p);
    if (usable >= MINIMUM_SAMPLED_SIZE) report_free(p, usable);
  }
  NEXT.free(p);
}

// OpenBLAS maps its buffers itself, on the thread that loads it; like its threads' allocations,
// they are left out (a caller in an image whose name says OpenBLAS).
bool called_by_openblas(const void* caller) {
  Dl_info info;
  return dladdr(caller, &info) != 0 && info.dli_fname != nullptr && is_openblas_library(info.dli_fname);
}

// Records a reservation in the table and tells the tracker (from the calling thread's call stack
// when it is tracking). False when the table is full.
bool record_reservation(void* address, uint64_t size, bool tracking) {
  ReservationSlot* slot = claim_reservation(reinterpret_cast<uint64_t>(address), size);
  if (slot == nullptr) return false;
  if (tracking) UPDATE_STATE->add_reservation(reinterpret_cast<uint64_t>(address), size);
  publish_reservation(slot);
  return true;
}

// An anonymous mapping made by a tracking thread. One that only reserves address space counts by
// what of it is resident (measured off this thread, resident_measurer.hpp); one placed with
// MAP_FIXED inside a reservation changes that reservation, whose pages it replaces, and is measured
// with it; any other counts its whole length at once.
__attribute__((noinline)) void report_mmap(const void* caller, void* address, uint64_t size, int prot, int flags) {
  NoTracking guard;
  try {
    if (called_by_openblas(caller)) return;
    const auto start = reinterpret_cast<uint64_t>(address);
    if ((flags & MAP_FIXED) != 0 && any_reservations() && touch_reservation_containing(start, size)) return;
    if (is_reservation(prot, flags) && record_reservation(address, size, true)) return;
    UPDATE_STATE->add_mmap(start, size);
  } catch (...) {
  }
}

__attribute__((noinline)) void report_munmap(void* address, uint64_t size) {
  NoTracking guard;
  try {
    measure_reservations_before_release(size);
    UPDATE_STATE->try_send(RemoveMmapCommand{current_pid(), reinterpret_cast<uint64_t>(address), size});
  } catch (...) {
  }
}

// ---- Sampled calls, out of line so that the unsampled paths need no stack frame. A sampled
// request below 16 KiB is enlarged to 16 KiB, so that its release passes the free filter.

__attribute__((noinline)) void* malloc_sampled(size_t size, uint64_t sampled) {
  void* p = NEXT.malloc(std::max<size_t>(size, MINIMUM_SAMPLED_SIZE));
  report_allocation(p, sampled);
  return p;
}

__attribute__((noinline)) void* calloc_sampled(size_t count, size_t size, uint64_t sampled) {
  size_t n;
  bool overflow = __builtin_mul_overflow(count, size, &n);
  void* p = !overflow && n < MINIMUM_SAMPLED_SIZE ? NEXT.calloc(1, MINIMUM_SAMPLED_SIZE) : NEXT.calloc(count, size);
  report_allocation(p, sampled);
  return p;
}

__attribute__((noinline)) void* aligned_sampled(void* (*allocate)(size_t, size_t), size_t alignment, size_t size,
                                                uint64_t sampled) {
  void* p = allocate(alignment, std::max<size_t>(size, MINIMUM_SAMPLED_SIZE));
  report_allocation(p, sampled);
  return p;
}

__attribute__((noinline)) void* page_aligned_sampled(void* (*allocate)(size_t), size_t size, uint64_t sampled) {
  void* p = allocate(std::max<size_t>(size, MINIMUM_SAMPLED_SIZE));
  report_allocation(p, sampled);
  return p;
}

// A realloc of a block that may be a reported one. A realloc counts as a free of the old block and
// an allocation of the new size (sampled like a malloc), so a reported block's record goes whether
// the block moved, was resized in place or was freed by a zero size; only a failed call leaves the
// block and its record alone. (Keeping the record of a block resized in place would bias the
// totals: a long-lived buffer reallocated again and again would sooner or later be sampled and
// then carry a whole sampling period for good.) The outcome is known only after the call, so for a
// reported block the call runs under the sender's lock and the removal is sent before the lock is
// released. Tracking is suspended meanwhile: the allocator may map memory, and a report from there
// would wait for the lock we hold.
__attribute__((noinline)) void* realloc_maybe_reported(void* p, size_t size, uint64_t sampled) {
  const size_t request = sampled != 0 ? std::max<size_t>(size, MINIMUM_SAMPLED_SIZE) : size;
  void* result = nullptr;
  bool called = false;
  try {
    result = UPDATE_STATE->release_reported_block(reinterpret_cast<uint64_t>(p), [&] {
      NoTracking guard;
      void* q = NEXT.realloc(p, request);
      called = true;
      // Failed: null for a non-zero size.
      return std::pair<void*, bool>(q, q != nullptr || request == 0);
    });
  } catch (...) {
  }
  if (!called) result = NEXT.realloc(p, request);
  if (sampled != 0) report_allocation(result, sampled);
  return result;
}

__attribute__((noinline)) void* realloc_sampled(void* p, size_t size, uint64_t sampled) {
  void* q = NEXT.realloc(p, std::max<size_t>(size, MINIMUM_SAMPLED_SIZE));
  report_allocation(q, sampled);
  return q;
}

// ---- Early calls, before READY_TO_INTERPOSE: straight to the next allocator, or to the bootstrap
// arena while this thread resolves it.

__attribute__((noinline, cold)) void* early_malloc(size_t size) {
  return ensure_next_allocator() ? NEXT.malloc(size) : bootstrap_allocate(size, 0);
}

__attribute__((noinline, cold)) void* early_calloc(size_t count, size_t size) {
  if (ensure_next_allocator()) return NEXT.calloc(count, size);
  size_t n;
  if (__builtin_mul_overflow(count, size, &n)) {
    errno = ENOMEM;
    return nullptr;
  }
  return bootstrap_allocate(n, 0);  // the arena is zero-filled
}

__attribute__((noinline, cold)) void* early_aligned(size_t alignment, size_t size) {
  return ensure_next_allocator() ? NEXT.memalign(alignment, size) : bootstrap_allocate(size, alignment);
}

// A block of the arena moves out to a new block (from the arena, or from the next allocator once
// it is known); the arena block itself is never reused.
__attribute__((noinline, cold)) void* realloc_from_arena(void* p, size_t size) {
  if (size == 0) return nullptr;
  void* q = ensure_next_allocator() ? NEXT.malloc(size) : bootstrap_allocate(size, 0);
  if (q != nullptr) std::memcpy(q, p, std::min(size, bootstrap_block_size(p)));
  return q;
}

__attribute__((noinline, cold)) void* early_realloc(void* p, size_t size) {
  if (p != nullptr && in_bootstrap_arena(p)) return realloc_from_arena(p, size);
  if (ensure_next_allocator()) return NEXT.realloc(p, size);
  return p == nullptr ? bootstrap_allocate(size, 0) : nullptr;  // cannot happen: p came from NEXT
}

__attribute__((noinline, cold)) void early_free(void* p) {
  if (p == nullptr || in_bootstrap_arena(p)) return;
  if (ensure_next_allocator()) NEXT.free(p);
}

// A realloc of a heap block that passed the pre-filter, out of line so that the common realloc
// needs no stack frame.
__attribute__((noinline)) void* realloc_unfiltered(void* p, size_t size) {
  uint64_t sampled = count_if_tracking(size);
  if (may_be_reported(p)) return realloc_maybe_reported(p, size, sampled);
  if (sampled == 0) return NEXT.realloc(p, size);
  return realloc_sampled(p, size, sampled);
}

inline void* do_realloc(void* p, size_t size) {
  if (__builtin_expect(READY_TO_INTERPOSE != 1, 0)) return early_realloc(p, size);
  if (p != nullptr) {
    if (__builtin_expect(in_bootstrap_arena(p), 0)) return realloc_from_arena(p, size);
    if (!surely_small(p)) return realloc_unfiltered(p, size);
  }
  uint64_t sampled = count_if_tracking(size);
  if (__builtin_expect(sampled == 0, 1)) return NEXT.realloc(p, size);
  return realloc_sampled(p, size, sampled);
}

// The memalign family: aligned blocks, counted by their requested size.
inline void* do_aligned(void* (*allocate)(size_t, size_t), size_t alignment, size_t size) {
  if (__builtin_expect(READY_TO_INTERPOSE != 1, 0)) return early_aligned(alignment, size);
  uint64_t sampled = count_if_tracking(size);
  if (__builtin_expect(sampled == 0, 1)) return allocate(alignment, size);
  return aligned_sampled(allocate, alignment, size, sampled);
}

inline void* do_page_aligned(void* (*allocate)(size_t), size_t size, size_t early_size) {
  if (__builtin_expect(READY_TO_INTERPOSE != 1, 0))
    return ensure_next_allocator() ? allocate(size) : bootstrap_allocate(early_size, 4096);
  uint64_t sampled = count_if_tracking(size);
  if (__builtin_expect(sampled == 0, 1)) return allocate(size);
  return page_aligned_sampled(allocate, size, sampled);
}

// Mappings that the next allocator makes for its own heap are not reported: its blocks are
// counted through the sampled allocations already (glibc's own calls never come through here).
inline void* do_mmap(const void* caller, void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  if (READY_TO_INTERPOSE != 1) {
    if (ensure_next_allocator()) return NEXT.mmap(addr, length, prot, flags, fd, offset);
    return syscall_mmap(addr, length, prot, flags, fd, offset);
  }
  void* result = NEXT.mmap(addr, length, prot, flags, fd, offset);
  if ((flags & MAP_ANONYMOUS) != 0 && result != MAP_FAILED && !called_by_next_allocator(caller) &&
      tracking_cell() != nullptr)
    report_mmap(caller, result, length, prot, flags);
  return result;
}

void* real_mremap(void* old_address, size_t old_size, size_t new_size, int flags, void* new_address) {
  return reinterpret_cast<void*>(syscall(SYS_mremap, old_address, old_size, new_size, flags, new_address));
}

// An mremap that moves or resizes (part of) a reservation: the old range leaves the books before
// it is released, and the result is a reservation of its own, attributed to the caller of mremap
// (to the old range again when the call fails).
__attribute__((noinline)) void* mremap_reservation(void* old_address, size_t old_size, size_t new_size, int flags,
                                                   void* new_address) {
  if (!unmap_reservations(reinterpret_cast<uint64_t>(old_address), old_size))
    return real_mremap(old_address, old_size, new_size, flags, new_address);
  if (releases_are_reported()) report_munmap(old_address, old_size);
  void* result = real_mremap(old_address, old_size, new_size, flags, new_address);
  const int saved_errno = errno;
  const bool failed = result == MAP_FAILED;
  const bool tracking = tracking_cell() != nullptr;  // the caller's own state, before the guard
  {
    NoTracking guard;
    try {
      record_reservation(failed ? old_address : result, failed ? old_size : new_size, tracking);
    } catch (...) {
    }
  }
  errno = saved_errno;
  return result;
}

}  // namespace

}  // namespace kelvorine

using namespace kelvorine;

extern "C" KELVORINE_EXPORT void* malloc(size_t size) {
  if (__builtin_expect(READY_TO_INTERPOSE != 1, 0)) return early_malloc(size);
  uint64_t sampled = count_if_tracking(size);
  if (__builtin_expect(sampled == 0, 1)) return NEXT.malloc(size);
  return malloc_sampled(size, sampled);
}

extern "C" KELVORINE_EXPORT void* calloc(size_t count, size_t size) {
  if (__builtin_expect(READY_TO_INTERPOSE != 1, 0)) return early_calloc(count, size);
  size_t n;
  bool overflow = __builtin_mul_overflow(count, size, &n);
  uint64_t sampled = count_if_tracking(overflow ? UINT64_MAX : n);
  if (__builtin_expect(sampled == 0, 1)) return NEXT.calloc(count, size);
  return calloc_sampled(count, size, sampled);
}

extern "C" KELVORINE_EXPORT void* realloc(void* p, size_t size) { return do_realloc(p, size); }

extern "C" KELVORINE_EXPORT void* reallocarray(void* p, size_t count, size_t size) {
  size_t n;
  if (__builtin_mul_overflow(count, size, &n)) {
    errno = ENOMEM;  // as glibc: the block is left alone
    return nullptr;
  }
  return do_realloc(p, n);
}

extern "C" KELVORINE_EXPORT int posix_memalign(void** out, size_t alignment, size_t size) {
  if (__builtin_expect(READY_TO_INTERPOSE != 1, 0)) {
    if (ensure_next_allocator()) return NEXT.posix_memalign(out, alignment, size);
    void* p = bootstrap_allocate(size, alignment);
    if (p == nullptr) return errno;
    *out = p;
    return 0;
  }
  uint64_t sampled = count_if_tracking(size);
  if (__builtin_expect(sampled == 0, 1)) return NEXT.posix_memalign(out, alignment, size);
  int rc = NEXT.posix_memalign(out, alignment, std::max<size_t>(size, MINIMUM_SAMPLED_SIZE));
  if (rc == 0) report_allocation(*out, sampled);
  return rc;
}

extern "C" KELVORINE_EXPORT void* aligned_alloc(size_t alignment, size_t size) {
  return do_aligned(NEXT.aligned_alloc, alignment, size);
}

extern "C" KELVORINE_EXPORT void* memalign(size_t alignment, size_t size) {
  return do_aligned(NEXT.memalign, alignment, size);
}

extern "C" KELVORINE_EXPORT void* valloc(size_t size) { return do_page_aligned(NEXT.valloc, size, size); }

extern "C" KELVORINE_EXPORT void* pvalloc(size_t size) {
  return do_page_aligned(NEXT.pvalloc, size, size == 0 ? 4096 : (size + 4095) & ~size_t{4095});
}

extern "C" KELVORINE_EXPORT void free(void* p) {
  if (__builtin_expect(READY_TO_INTERPOSE != 1, 0)) {
    early_free(p);
    return;
  }
  if (p == nullptr || __builtin_expect(in_bootstrap_arena(p), 0)) return;
  if (surely_small(p)) return NEXT.free(p);
  free_unfiltered(p);
}

extern "C" KELVORINE_EXPORT void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  return do_mmap(__builtin_return_address(0), addr, length, prot, flags, fd, offset);
}

// Programs built with large-file support (the interpreter itself, for its object arenas and the
// mmap module) call glibc's mmap64 alias rather than mmap; on 64-bit it is the same call.
extern "C" KELVORINE_EXPORT void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off64_t offset) {
  return do_mmap(__builtin_return_address(0), addr, length, prot, flags, fd, offset);
}

extern "C" KELVORINE_EXPORT int munmap(void* addr, size_t length) {
  if (READY_TO_INTERPOSE != 1) {
    if (ensure_next_allocator()) return NEXT.munmap(addr, length);
    return syscall_munmap(addr, length);
  }
  // Like a free, an unmapping is reported whatever the state of the thread: the interpreter gives
  // its object arenas back with munmap, also from a garbage collection inside suspended work.
  if (!called_by_next_allocator(__builtin_return_address(0)) && releases_are_reported()) report_munmap(addr, length);
  if (any_reservations()) unmap_reservations(reinterpret_cast<uint64_t>(addr), length);
  return NEXT.munmap(addr, length);
}

// mremap matters only to reservations (their table follows the move); every other call goes
// straight to the kernel, as it did before this replacement existed.
extern "C" KELVORINE_EXPORT void* mremap(void* old_address, size_t old_size, size_t new_size, int flags, ...) {
  void* new_address = nullptr;
  if ((flags & MREMAP_FIXED) != 0) {
    va_list arguments;
    va_start(arguments, flags);
    new_address = va_arg(arguments, void*);
    va_end(arguments);
  }
  if (READY_TO_INTERPOSE != 1 || !any_reservations())
    return real_mremap(old_address, old_size, new_size, flags, new_address);
  return mremap_reservation(old_address, old_size, new_size, flags, new_address);
}
