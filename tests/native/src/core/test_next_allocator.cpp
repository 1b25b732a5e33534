// The next allocator as this test program resolves it (glibc's: nothing is preloaded here), and the
// bootstrap arena that serves allocations made while it is being resolved.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <errno.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "core/next_allocator.hpp"

namespace kelvorine {
namespace {

// Returns the path of the loaded image that holds the address, or an empty string when dladdr
// cannot place it.
std::string image_of(const void* address) {
  Dl_info info;
  return dladdr(address, &info) != 0 && info.dli_fname != nullptr ? info.dli_fname : "";
}

// ensure_next_allocator must succeed before any NEXT field is read; the same rule holds in each
// test below.
TEST(NextAllocator, IsGlibcWhenNothingIsPreloaded) {
  ASSERT_TRUE(ensure_next_allocator());
  EXPECT_TRUE(NEXT.is_glibc);
  EXPECT_EQ(NEXT.image_start, NEXT.image_end);  // nothing to tell apart: glibc maps through no symbol
  const std::string libc = image_of(reinterpret_cast<const void*>(NEXT.malloc));
  EXPECT_NE(libc.find("libc.so"), std::string::npos) << libc;
// Expanded once per entry in the allocator function list, checking that every resolved function
// comes from the same image as malloc.
#define KELVORINE_EXPECT_FROM_LIBC(name, result, parameters) \
  EXPECT_EQ(image_of(reinterpret_cast<const void*>(NEXT.name)), libc) << #name;
  KELVORINE_NEXT_ALLOCATOR_FUNCTIONS(KELVORINE_EXPECT_FROM_LIBC)
#undef KELVORINE_EXPECT_FROM_LIBC
  EXPECT_FALSE(called_by_next_allocator(reinterpret_cast<const void*>(NEXT.malloc)));
}

// Each allocation entry point is called once: calloc(10, 10) asks for 100 bytes and aligned_alloc
// for 128, so each block must report at least 100 usable bytes.
TEST(NextAllocator, ServesEveryEntryPoint) {
  ASSERT_TRUE(ensure_next_allocator());
  void* blocks[] = {NEXT.malloc(100), NEXT.calloc(10, 10), NEXT.aligned_alloc(64, 128), NEXT.memalign(256, 100),
                    NEXT.valloc(100), NEXT.pvalloc(100)};
  for (void* block : blocks) {
    ASSERT_NE(block, nullptr);
    EXPECT_GE(NEXT.malloc_usable_size(block), 100u);
    NEXT.free(block);
  }
  void* aligned = nullptr;
  // A 4096-byte alignment must give a page-aligned block; growing it to 1 MiB with realloc must
  // then succeed.
  ASSERT_EQ(NEXT.posix_memalign(&aligned, 4096, 100), 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % 4096, 0u);
  aligned = NEXT.realloc(aligned, 1 << 20);
  ASSERT_NE(aligned, nullptr);
  NEXT.free(aligned);
}

TEST(BootstrapArena, HandsOutZeroedAlignedBlocksThatRememberTheirSize) {
  // An alignment of 0 still gives a 16-byte-aligned block, as the checks below require.
  void* a = bootstrap_allocate(24, 0);
  void* b = bootstrap_allocate(100, 4096);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(in_bootstrap_arena(a));
  EXPECT_TRUE(in_bootstrap_arena(b));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 4096, 0u);
  EXPECT_EQ(bootstrap_block_size(a), 24u);
  EXPECT_EQ(bootstrap_block_size(b), 100u);
  EXPECT_EQ(std::memcmp(b, std::string(100, '\0').data(), 100), 0);
  // b is placed at or past the end of a's 24 bytes.
  EXPECT_GE(static_cast<char*>(b), static_cast<char*>(a) + 24);  // blocks never overlap

  // A stack variable, a block from the next allocator and null all lie outside the arena.
  int local = 0;
  ASSERT_TRUE(ensure_next_allocator());
  void* heap = NEXT.malloc(16);
  EXPECT_FALSE(in_bootstrap_arena(&local));
  EXPECT_FALSE(in_bootstrap_arena(heap));
  EXPECT_FALSE(in_bootstrap_arena(nullptr));
  NEXT.free(heap);
}

TEST(BootstrapArena, RefusesWhatItCannotHold) {
  // errno is cleared first, so the ENOMEM check can only pass if the refused call set it.
  errno = 0;
  EXPECT_EQ(bootstrap_allocate(detail::BOOTSTRAP_ARENA_SIZE + 1, 0), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  // An alignment of 48 is refused with EINVAL, even though 16 bytes would fit.
  EXPECT_EQ(bootstrap_allocate(16, 48), nullptr);  // not a power of two
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
}  // namespace kelvorine
