// The C stack guard's bounds: each thread's stack as the thread library knows it, with a reserve
// proportional to small stacks and capped for large ones.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstdint>

#include "core/thread_stack.hpp"

namespace kelvorine {
namespace {

struct Seen {
  uintptr_t stack_low = 0;
  size_t stack_size = 0;
  uintptr_t guard_low = 0;
  size_t reserve = 0;
  uintptr_t sp = 0;
};

void* observe(void* arg) {
  auto* seen = static_cast<Seen*>(arg);
  pthread_attr_t attr;
  pthread_getattr_np(pthread_self(), &attr);
  void* low = nullptr;
  pthread_attr_getstack(&attr, &low, &seen->stack_size);
  pthread_attr_destroy(&attr);
  seen->stack_low = reinterpret_cast<uintptr_t>(low);
  ThreadStack stack;
  seen->guard_low = stack.c_stack_low;
  seen->reserve = stack.c_stack_reserve;
  seen->sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  return nullptr;
}

Seen run_with_stack_size(size_t size) {
  Seen seen;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  EXPECT_EQ(pthread_attr_setstacksize(&attr, size), 0);
  pthread_t thread;
  EXPECT_EQ(pthread_create(&thread, &attr, observe, &seen), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  return seen;
}

class CStackGuard : public ::testing::TestWithParam<size_t> {};

TEST_P(CStackGuard, CoversTheThreadsOwnStackWithAProportionalReserve) {
  Seen seen = run_with_stack_size(GetParam());
  ASSERT_NE(seen.stack_low, 0u);
  EXPECT_EQ(seen.guard_low, seen.stack_low);
  EXPECT_EQ(seen.reserve, std::min<size_t>(256 * 1024, seen.stack_size / 4));
  // A thread just started is far from its reserve.
  EXPECT_GE(seen.sp, seen.stack_low + seen.reserve);
  EXPECT_LT(seen.sp, seen.stack_low + seen.stack_size);
}

INSTANTIATE_TEST_SUITE_P(StackSizes, CStackGuard,
                         ::testing::Values(size_t{64} * 1024, size_t{256} * 1024, size_t{512} * 1024,
                                           size_t{1024} * 1024, size_t{16} * 1024 * 1024),
                         [](const auto& info) { return std::to_string(info.param / 1024) + "KiB"; });

}  // namespace
}  // namespace kelvorine
