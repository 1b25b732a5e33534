// The allocator behind our replacements: the next definition of each allocation function after
// this library in the symbol search order. That is glibc's, or one the user preloaded after us
// (jemalloc, tcmalloc, ...): we sit in front of whatever allocator the program would have used.
//
// Resolution happens once, on the first call of any replacement (the dynamic loader and libc
// allocate before our load-time constructor runs) or in that constructor, and always before
// READY_TO_INTERPOSE becomes 1: past that flag every function below is set. dlsym may itself
// allocate; while a thread is resolving, its allocations come from a small static arena whose
// blocks are never given back (see bootstrap_*).
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "base/export.hpp"

namespace kelvorine {

// The functions taken from the next allocator, as (name, result, parameters). Those the next
// allocator's image does not define are filled with equivalents built on the ones it does (glibc
// semantics), never taken from another image: an aligned block from glibc handed to jemalloc's
// free would corrupt both heaps.
#define KELVORINE_NEXT_ALLOCATOR_FUNCTIONS(X)             \
  X(malloc, void*, (size_t))                              \
  X(calloc, void*, (size_t, size_t))                      \
  X(realloc, void*, (void*, size_t))                      \
  X(free, void, (void*))                                  \
  X(posix_memalign, int, (void**, size_t, size_t))        \
  X(aligned_alloc, void*, (size_t, size_t))               \
  X(memalign, void*, (size_t, size_t))                    \
  X(valloc, void*, (size_t))                              \
  X(pvalloc, void*, (size_t))                             \
  X(malloc_usable_size, size_t, (void*))                  \
  X(mmap, void*, (void*, size_t, int, int, int, off_t))   \
  X(munmap, int, (void*, size_t))

struct NextAllocator {
#define KELVORINE_FIELD(name, result, parameters) result(*name) parameters = nullptr;
  KELVORINE_NEXT_ALLOCATOR_FUNCTIONS(KELVORINE_FIELD)
#undef KELVORINE_FIELD
  // The next allocator is glibc's: its blocks carry glibc's chunk header, which `free` reads as a
  // cheap size pre-filter. Never assumed of another allocator.
  bool is_glibc = false;
  // The next allocator's own code, when it is not glibc's: mappings it makes for its heap (jemalloc
  // and tcmalloc call mmap through the symbol table, so they reach our mmap) are counted through
  // the sampled allocations already and are not reported again.
  uintptr_t image_start = 0;
  uintptr_t image_end = 0;
};

// mmap and munmap as system calls: NEXT's when the next allocator's image has none, and what our
// replacements call while this thread is resolving NEXT.
KELVORINE_HIDDEN inline void* syscall_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  return reinterpret_cast<void*>(syscall(SYS_mmap, addr, length, prot, flags, fd, offset));
}
KELVORINE_HIDDEN inline int syscall_munmap(void* addr, size_t length) {
  return static_cast<int>(syscall(SYS_munmap, addr, length));
}

// Complete once READY_TO_INTERPOSE is 1; written only by resolution before that.
extern NextAllocator NEXT KELVORINE_HIDDEN;

// For the replacements' early path (READY_TO_INTERPOSE still 0): resolves NEXT if needed and
// returns true, or returns false while this thread is itself resolving (dlsym is allocating), when
// the call must be served by the bootstrap arena.
bool ensure_next_allocator();

// The bootstrap arena: a static block handed out by bumping a pointer, for the few allocations
// dlsym makes while we resolve. Its blocks are never reused, so freeing one does nothing.
// `alignment` 0 means the default (16); null with errno set when the block cannot be served.
void* bootstrap_allocate(size_t size, size_t alignment);
inline bool in_bootstrap_arena(const void* p);
size_t bootstrap_block_size(const void* p);

namespace detail {
extern unsigned char BOOTSTRAP_ARENA[] KELVORINE_HIDDEN;
inline constexpr size_t BOOTSTRAP_ARENA_SIZE = 64 * 1024;
}  // namespace detail

inline bool in_bootstrap_arena(const void* p) {
  return reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(detail::BOOTSTRAP_ARENA) <
         detail::BOOTSTRAP_ARENA_SIZE;
}

// True when `caller` (a return address) lies in the next allocator's own code.
inline bool called_by_next_allocator(const void* caller) {
  auto address = reinterpret_cast<uintptr_t>(caller);
  return address - NEXT.image_start < NEXT.image_end - NEXT.image_start;
}

}  // namespace kelvorine
