// The allocation functions this library puts in front of libc (through LD_PRELOAD).
//
// Heap allocations are sampled by volume: each thread counts the bytes it allocates, and only the
// allocation that brings the count to 1 MiB is reported, with the whole counted amount. The
// unsampled path is: one flag test, one thread-specific read, a tag test, an add and compare, one
// store. Reported blocks are at least 16 KiB, so `free` reports only blocks that large.
//
// Every replacement returns exactly what the real function returns. Frees and unmaps are reported
// before the memory is released, so a reuse of the address by another thread is always reported
// after the removal. Nothing here throws: the reporting work is wrapped in catch-all handlers.
#include <dlfcn.h>
#include <errno.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "state_thread/send_to_state_thread.hpp"
#include "interposition/ready_to_interpose.hpp"
#include "thread_state.hpp"
#include "base/export.hpp"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);
}

namespace kelvorine {

namespace {

constexpr uint64_t SAMPLING_THRESHOLD = 0x100000;  // 1 MiB
constexpr uint64_t MINIMUM_SAMPLED_SIZE = 0x4000;  // 16 KiB

// Resolved once at load, before READY_TO_INTERPOSE is set (dlsym may call calloc; that call
// passes straight through). posix_memalign and aligned_alloc keep libc's own argument checks.
using PosixMemalignFn = int (*)(void**, size_t, size_t);
using AlignedAllocFn = void* (*)(size_t, size_t);
PosixMemalignFn REAL_POSIX_MEMALIGN = nullptr;
AlignedAllocFn REAL_ALIGNED_ALLOC = nullptr;

__attribute__((constructor(102))) void resolve_real_functions() {
  REAL_POSIX_MEMALIGN = reinterpret_cast<PosixMemalignFn>(dlsym(RTLD_NEXT, "posix_memalign"));
  REAL_ALIGNED_ALLOC = reinterpret_cast<AlignedAllocFn>(dlsym(RTLD_NEXT, "aligned_alloc"));
}

int real_posix_memalign(void** out, size_t alignment, size_t size) {
  if (REAL_POSIX_MEMALIGN != nullptr) return REAL_POSIX_MEMALIGN(out, alignment, size);
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0 || alignment == 0) return EINVAL;
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

void* real_aligned_alloc(size_t alignment, size_t size) {
  if (REAL_ALIGNED_ALLOC != nullptr) return REAL_ALIGNED_ALLOC(alignment, size);
  return __libc_memalign(alignment, size);
}

void* real_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  return reinterpret_cast<void*>(syscall(SYS_mmap, addr, length, prot, flags, fd, offset));
}

int real_munmap(void* addr, size_t length) { return static_cast<int>(syscall(SYS_munmap, addr, length)); }

// Cheap pre-filter for `free`: glibc keeps each block's chunk size in the word before the block
// (low three bits are flags), and a block's usable size is below its chunk size. A chunk smaller
// than 16 KiB therefore cannot hold a reported block, and most frees stop here without calling
// malloc_usable_size, which gives the exact answer for the rest.
inline bool may_be_sampled_block(void* p) {
  return p != nullptr && (static_cast<const size_t*>(p)[-1] & ~size_t{7}) >= MINIMUM_SAMPLED_SIZE;
}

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

// Reporting, with tracking suspended. Kept out of line so the fast paths stay small.
__attribute__((noinline)) void report_allocation(void* address, uint64_t size) {
  if (address == nullptr) return;  // a failed allocation holds no memory
  NoTracking guard;
  try {
    UPDATE_STATE->add_allocation(reinterpret_cast<uint64_t>(address), size);
  } catch (...) {
  }
}

__attribute__((noinline)) void report_free(void* address) {
  NoTracking guard;
  try {
    UPDATE_STATE->try_send(RemoveAllocationCommand{current_pid(), reinterpret_cast<uint64_t>(address)});
  } catch (...) {
  }
}

__attribute__((noinline)) void report_mmap(void* address, uint64_t size) {
  NoTracking guard;
  try {
    UPDATE_STATE->add_mmap(reinterpret_cast<uint64_t>(address), size);
  } catch (...) {
  }
}

__attribute__((noinline)) void report_munmap(void* address, uint64_t size) {
  NoTracking guard;
  try {
    UPDATE_STATE->try_send(RemoveMmapCommand{current_pid(), reinterpret_cast<uint64_t>(address), size});
  } catch (...) {
  }
}

// The sampled call, out of line so that the unsampled path needs no stack frame.
__attribute__((noinline)) void* malloc_sampled(size_t size, uint64_t sampled) {
  void* p = __libc_malloc(std::max<size_t>(size, MINIMUM_SAMPLED_SIZE));
  report_allocation(p, sampled);
  return p;
}

}  // namespace

}  // namespace kelvorine

using namespace kelvorine;

extern "C" KELVORINE_EXPORT void* malloc(size_t size) {
  if (READY_TO_INTERPOSE != 1) return __libc_malloc(size);
  ThreadStateCell* cell = tracking_cell();
  if (cell == nullptr) return __libc_malloc(size);
  uint64_t sampled = count_bytes(cell, size);
  if (__builtin_expect(sampled == 0, 1)) return __libc_malloc(size);
  return malloc_sampled(size, sampled);
}

extern "C" KELVORINE_EXPORT void* calloc(size_t count, size_t size) {
  if (READY_TO_INTERPOSE != 1) return __libc_calloc(count, size);
  ThreadStateCell* cell = tracking_cell();
  if (cell == nullptr) return __libc_calloc(count, size);
  size_t n;
  bool overflow = __builtin_mul_overflow(count, size, &n);
  uint64_t sampled = count_bytes(cell, overflow ? UINT64_MAX : n);
  if (__builtin_expect(sampled == 0, 1)) return __libc_calloc(count, size);
  void* p = !overflow && n < MINIMUM_SAMPLED_SIZE ? __libc_calloc(1, MINIMUM_SAMPLED_SIZE) : __libc_calloc(count, size);
  report_allocation(p, sampled);
  return p;
}

extern "C" KELVORINE_EXPORT int posix_memalign(void** out, size_t alignment, size_t size) {
  if (READY_TO_INTERPOSE != 1) return real_posix_memalign(out, alignment, size);
  ThreadStateCell* cell = tracking_cell();
  if (cell == nullptr) return real_posix_memalign(out, alignment, size);
  uint64_t sampled = count_bytes(cell, size);
  if (__builtin_expect(sampled == 0, 1)) return real_posix_memalign(out, alignment, size);
  int rc = real_posix_memalign(out, alignment, std::max<size_t>(size, MINIMUM_SAMPLED_SIZE));
  if (rc == 0) report_allocation(*out, sampled);
  return rc;
}

extern "C" KELVORINE_EXPORT void* aligned_alloc(size_t alignment, size_t size) {
  if (READY_TO_INTERPOSE != 1) return real_aligned_alloc(alignment, size);
  ThreadStateCell* cell = tracking_cell();
  if (cell == nullptr) return real_aligned_alloc(alignment, size);
  uint64_t sampled = count_bytes(cell, size);
  if (__builtin_expect(sampled == 0, 1)) return real_aligned_alloc(alignment, size);
  void* p = real_aligned_alloc(alignment, std::max<size_t>(size, MINIMUM_SAMPLED_SIZE));
  report_allocation(p, sampled);
  return p;
}

extern "C" KELVORINE_EXPORT void free(void* p) {
  if (READY_TO_INTERPOSE != 1) {
    __libc_free(p);
    return;
  }
  // Every reported block is at least 16 KiB, so only blocks that large can concern the tracker.
  if (may_be_sampled_block(p) && malloc_usable_size(p) >= MINIMUM_SAMPLED_SIZE && tracking_cell() != nullptr)
    report_free(p);
  if (p != nullptr) __libc_free(p);
}

extern "C" KELVORINE_EXPORT void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  if (READY_TO_INTERPOSE != 1) return real_mmap(addr, length, prot, flags, fd, offset);
  void* result = real_mmap(addr, length, prot, flags, fd, offset);
  if ((flags & MAP_ANONYMOUS) != 0 && result != MAP_FAILED && tracking_cell() != nullptr) report_mmap(result, length);
  return result;
}

// Programs built with large-file support (the interpreter itself, for its object arenas and the
// mmap module) call glibc's mmap64 alias rather than mmap; on 64-bit it is the same call.
extern "C" KELVORINE_EXPORT void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off64_t offset) {
  return mmap(addr, length, prot, flags, fd, offset);
}

extern "C" KELVORINE_EXPORT int munmap(void* addr, size_t length) {
  if (READY_TO_INTERPOSE != 1) return real_munmap(addr, length);
  if (tracking_cell() != nullptr) report_munmap(addr, length);
  return real_munmap(addr, length);
}
