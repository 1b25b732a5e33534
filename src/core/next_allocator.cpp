#include "core/next_allocator.hpp"

#include <dlfcn.h>
#include <errno.h>
#include <gnu/libc-version.h>
#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

extern "C" {
// glibc's own entry points, the last resort if dlsym cannot find the basic four.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}

namespace kelvorine {

NextAllocator NEXT;

namespace detail {
alignas(4096) unsigned char BOOTSTRAP_ARENA[BOOTSTRAP_ARENA_SIZE];
}  // namespace detail

namespace {

// Bytes of the arena handed out so far; blocks are never given back.
std::atomic<size_t> BOOTSTRAP_USED{0};
// Each arena block is preceded by its size, for realloc to copy it out.
constexpr size_t BOOTSTRAP_HEADER = 16;

// Set (published with release) once NEXT is complete.
std::atomic<bool> RESOLVED{false};
// Serialises resolution between threads; the resolving thread's own allocations (inside dlsym) do
// not take it: they are served by the arena.
pthread_mutex_t RESOLUTION_MUTEX = PTHREAD_MUTEX_INITIALIZER;
// Written only by its own thread. Initial-exec TLS exists before the first allocation the dynamic
// loader routes to us.
__thread bool RESOLVING __attribute__((tls_model("initial-exec"))) = false;

size_t page_size() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

bool is_power_of_two(size_t n) { return n != 0 && (n & (n - 1)) == 0; }

// Equivalents for functions the next allocator does not define, with glibc's semantics, built on
// functions it does define (each is installed only when what it calls is the allocator's own).

void* memalign_from_posix_memalign(size_t alignment, size_t size) {
  if (alignment <= 2 * sizeof(void*)) return NEXT.malloc(size);
  if (alignment > SIZE_MAX / 2 + 1) {
    errno = EINVAL;
    return nullptr;
  }
  size_t rounded = 1;
  while (rounded < alignment) rounded <<= 1;  // glibc rounds other alignments up
  void* p = nullptr;
  int rc = NEXT.posix_memalign(&p, rounded, size);
  if (rc != 0) {
    errno = rc;
    return nullptr;
  }
  return p;
}

int posix_memalign_checked(void** out, size_t alignment, size_t size, void* (*aligned)(size_t, size_t)) {
  if (alignment % sizeof(void*) != 0 || !is_power_of_two(alignment)) return EINVAL;
  int saved = errno;  // posix_memalign reports through its result only
  void* p = aligned(alignment, size);
  errno = saved;
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

int posix_memalign_from_memalign(void** out, size_t alignment, size_t size) {
  return posix_memalign_checked(out, alignment, size, NEXT.memalign);
}

int posix_memalign_from_aligned_alloc(void** out, size_t alignment, size_t size) {
  return posix_memalign_checked(out, alignment, size, NEXT.aligned_alloc);
}

void* valloc_from_memalign(size_t size) { return NEXT.memalign(page_size(), size); }

void* pvalloc_from_memalign(size_t size) {
  size_t page = page_size();
  if (size > SIZE_MAX - page) {
    errno = ENOMEM;
    return nullptr;
  }
  size_t rounded = size == 0 ? page : (size + page - 1) & ~(page - 1);
  return NEXT.memalign(page, rounded);
}

// An allocator without a usable-size query: every block may be a reported one.
size_t usable_size_unknown(void*) { return SIZE_MAX; }

const void* image_base(const void* address) {
  Dl_info info;
  if (address == nullptr || dladdr(address, &info) == 0) return nullptr;
  return info.dli_fbase;
}

struct ImageRange {
  uintptr_t address;
  uintptr_t start = 0;
  uintptr_t end = 0;
};

// The extent of the loaded segments of the image that holds `range->address`.
int find_image_range(dl_phdr_info* info, size_t, void* data) {
  auto* range = static_cast<ImageRange*>(data);
  uintptr_t low = UINTPTR_MAX, high = 0;
  bool holds = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    uintptr_t end = start + segment.p_memsz;
    low = start < low ? start : low;
    high = end > high ? end : high;
    holds = holds || (range->address >= start && range->address < end);
  }
  if (!holds) return 0;
  range->start = low;
  range->end = high;
  return 1;
}

template <typename F>
F lookup(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void resolve() {
  NextAllocator next;
  next.malloc = lookup<decltype(next.malloc)>("malloc");
  next.calloc = lookup<decltype(next.calloc)>("calloc");
  next.realloc = lookup<decltype(next.realloc)>("realloc");
  next.free = lookup<decltype(next.free)>("free");
  if (next.malloc == nullptr || next.calloc == nullptr || next.realloc == nullptr || next.free == nullptr) {
    next.malloc = __libc_malloc;
    next.calloc = __libc_calloc;
    next.realloc = __libc_realloc;
    next.free = __libc_free;
  }

  // The rest only from the image that holds the allocator's malloc.
  const void* home = image_base(reinterpret_cast<const void*>(next.malloc));
  auto own = [home](auto f) -> decltype(f) {
    return f != nullptr && image_base(reinterpret_cast<const void*>(f)) == home ? f : nullptr;
  };
  next.posix_memalign = own(lookup<decltype(next.posix_memalign)>("posix_memalign"));
  next.aligned_alloc = own(lookup<decltype(next.aligned_alloc)>("aligned_alloc"));
  next.memalign = own(lookup<decltype(next.memalign)>("memalign"));
  next.valloc = own(lookup<decltype(next.valloc)>("valloc"));
  next.pvalloc = own(lookup<decltype(next.pvalloc)>("pvalloc"));
  next.malloc_usable_size = own(lookup<decltype(next.malloc_usable_size)>("malloc_usable_size"));

  if (next.posix_memalign == nullptr) {
    if (next.memalign != nullptr) next.posix_memalign = posix_memalign_from_memalign;
    else if (next.aligned_alloc != nullptr) next.posix_memalign = posix_memalign_from_aligned_alloc;
    else next.posix_memalign = lookup<decltype(next.posix_memalign)>("posix_memalign");  // nothing better
  }
  if (next.memalign == nullptr) next.memalign = memalign_from_posix_memalign;
  if (next.aligned_alloc == nullptr) next.aligned_alloc = next.memalign;
  if (next.valloc == nullptr) next.valloc = valloc_from_memalign;
  if (next.pvalloc == nullptr) next.pvalloc = pvalloc_from_memalign;
  if (next.malloc_usable_size == nullptr) {
    next.malloc_usable_size = lookup<decltype(next.malloc_usable_size)>("malloc_usable_size");
    if (next.malloc_usable_size == nullptr) next.malloc_usable_size = usable_size_unknown;
  }

  next.mmap = lookup<decltype(next.mmap)>("mmap");
  next.munmap = lookup<decltype(next.munmap)>("munmap");
  if (next.mmap == nullptr) next.mmap = syscall_mmap;
  if (next.munmap == nullptr) next.munmap = syscall_munmap;

  next.is_glibc = home != nullptr && home == image_base(reinterpret_cast<const void*>(&gnu_get_libc_version));
  if (!next.is_glibc) {
    ImageRange range{reinterpret_cast<uintptr_t>(next.malloc)};
    if (dl_iterate_phdr(find_image_range, &range) != 0) {
      next.image_start = range.start;
      next.image_end = range.end;
    }
  }

  // The derived functions read NEXT, so they must not run before it is complete: they are only
  // reached through NEXT after RESOLVED is published.
  NEXT = next;
}

}  // namespace

bool ensure_next_allocator() {
  if (RESOLVED.load(std::memory_order_acquire)) return true;
  if (RESOLVING) return false;
  RESOLVING = true;
  pthread_mutex_lock(&RESOLUTION_MUTEX);
  if (!RESOLVED.load(std::memory_order_relaxed)) {
    resolve();
    RESOLVED.store(true, std::memory_order_release);
  }
  pthread_mutex_unlock(&RESOLUTION_MUTEX);
  RESOLVING = false;
  return true;
}

void* bootstrap_allocate(size_t size, size_t alignment) {
  if (alignment != 0 && !is_power_of_two(alignment)) {
    errno = EINVAL;
    return nullptr;
  }
  if (alignment < BOOTSTRAP_HEADER) alignment = BOOTSTRAP_HEADER;
  if (size > detail::BOOTSTRAP_ARENA_SIZE || alignment > detail::BOOTSTRAP_ARENA_SIZE) {
    errno = ENOMEM;
    return nullptr;
  }
  size_t used = BOOTSTRAP_USED.load(std::memory_order_relaxed);
  size_t start, end;
  do {
    start = (used + BOOTSTRAP_HEADER + alignment - 1) & ~(alignment - 1);
    end = start + size;
    if (end > detail::BOOTSTRAP_ARENA_SIZE) {
      errno = ENOMEM;
      return nullptr;
    }
  } while (!BOOTSTRAP_USED.compare_exchange_weak(used, end, std::memory_order_relaxed));
  unsigned char* block = detail::BOOTSTRAP_ARENA + start;
  reinterpret_cast<size_t*>(block)[-1] = size;
  return block;  // zero-filled: the arena is static and never reused
}

size_t bootstrap_block_size(const void* p) { return static_cast<const size_t*>(p)[-1]; }

}  // namespace kelvorine
