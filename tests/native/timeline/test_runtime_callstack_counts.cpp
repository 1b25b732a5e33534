/*
 * Checks that RuntimeCallstackCounts keys samples by call-stack contents together with status, and
 * that it hands back one shared copy for each distinct pair.
 */
#include <gtest/gtest.h>

#include "timeline/runtime_callstack_counts.hpp"

namespace kelvorine {
namespace {

Callstack stack(std::initializer_list<uint64_t> functions) {
  std::vector<CallSiteId> calls;
  for (uint64_t f : functions) calls.push_back({f, LineNumberInfo::line_number(1)});
  return Callstack(std::move(calls));
}

TEST(RuntimeCallstackCounts, CountsByContentAndStatus) {
  RuntimeCallstackCounts counts;
  auto first = counts.add(stack({1, 2}), ThreadStatus::Running);
  auto again = counts.add(stack({1, 2}), ThreadStatus::Running);
  counts.add(stack({1, 2}), ThreadStatus::Waiting);
  counts.add(stack({1}), ThreadStatus::Running);
  EXPECT_EQ(first, again);  // one shared copy per distinct pair
  EXPECT_EQ(counts.size(), 3u);
  EXPECT_EQ(counts.count(stack({1, 2}), ThreadStatus::Running), 2u);
  EXPECT_EQ(counts.count(stack({1, 2}), ThreadStatus::Waiting), 1u);
  // The same functions in the other order form a different stack, so nothing was counted for this
  // pair.
  EXPECT_EQ(counts.count(stack({2, 1}), ThreadStatus::Running), 0u);
}

}  // namespace
}  // namespace kelvorine
