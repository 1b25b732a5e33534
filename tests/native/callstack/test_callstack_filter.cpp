#include "callstack/callstack_filter.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace kelvorine {
namespace {

using Items = std::vector<std::pair<CallstackId, uint64_t>>;

uint64_t sum(const Items& items) {
  uint64_t total = 0;
  for (const auto& item : items) total += item.second;
  return total;
}

TEST(CallstackFilterTest, OneFiftyEqualStacksSelectsAllButLast) {
  Items items;
  for (CallstackId i = 0; i < 150; ++i) items.emplace_back(i, 1);
  Items selected = filter_to_useful_callstacks(items, 150);
  ASSERT_EQ(selected.size(), 149u);
  for (CallstackId i = 0; i < 149; ++i) EXPECT_EQ(selected[i].first, i);  // stable: input order
}

TEST(CallstackFilterTest, OneDominantStackStillGetsTheFirstHundred) {
  Items items;
  for (CallstackId i = 0; i < 300; ++i) items.emplace_back(i, 1);
  items.emplace_back(999, 59'700);  // 99.5 % of 60,000
  Items selected = filter_to_useful_callstacks(items, sum(items));
  ASSERT_EQ(selected.size(), 100u);
  EXPECT_EQ(selected[0], (std::pair<CallstackId, uint64_t>{999, 59'700}));
  EXPECT_EQ(selected[1].first, 0u);
  EXPECT_EQ(selected[99].first, 98u);
}

TEST(CallstackFilterTest, SortsLargestFirstKeepingInputOrderOfTies) {
  Items items{{1, 5}, {2, 9}, {3, 5}, {4, 9}, {5, 1}};
  Items expected{{2, 9}, {4, 9}, {1, 5}, {3, 5}, {5, 1}};
  EXPECT_EQ(filter_to_useful_callstacks(items, sum(items)), expected);
}

TEST(CallstackFilterTest, CrossingItemIncludedThenStop) {
  // 100 items of 10 (1,000) then 50, 40, 10, 5: total 1,105, 99 % is 1,093. After 1,050 and 1,090
  // the sum is not yet above 1,093, so 10 is taken (crossing to 1,100) and 5 is dropped.
  Items items;
  for (CallstackId i = 0; i < 100; ++i) items.emplace_back(i, 10);
  items.emplace_back(100, 50);
  items.emplace_back(101, 40);
  items.emplace_back(102, 5);
  items.emplace_back(103, 10);
  Items selected = filter_to_useful_callstacks(items, sum(items));
  ASSERT_EQ(selected.size(), 103u);
  EXPECT_EQ(selected[0].first, 100u);
  EXPECT_EQ(selected[1].first, 101u);
  EXPECT_EQ(selected.back().first, 103u);  // ties with the 100 tens, after them in input order
}

TEST(CallstackFilterTest, NeverMoreThanTenThousand) {
  Items items;
  for (CallstackId i = 0; i < 20'000; ++i) items.emplace_back(i, 1);
  EXPECT_EQ(filter_to_useful_callstacks(items, 20'000).size(), 10'000u);
}

TEST(CallstackFilterTest, EmptyAndHugeTotals) {
  EXPECT_TRUE(filter_to_useful_callstacks(Items{}, 0).empty());
  // Neither total × 99 nor the running sum may wrap: 100 items of 2^60 already pass 99 % of
  // UINT64_MAX (a 64-bit running sum would have wrapped to 4 × 2^60 and kept going).
  Items items;
  for (CallstackId i = 0; i < 200; ++i) items.emplace_back(i, uint64_t{1} << 60);
  EXPECT_EQ(filter_to_useful_callstacks(items, UINT64_MAX).size(), 100u);
  EXPECT_EQ(ninety_nine_percent(UINT64_MAX), 18'262'276'632'972'456'098ULL);
  EXPECT_EQ(ninety_nine_percent(150), 148u);
}

TEST(CallstackFilterTest, WorksForOtherKeys) {
  std::vector<std::pair<std::string, uint64_t>> items{{"a", 1}, {"b", 3}};
  auto selected = filter_to_useful_callstacks(items, 4);
  ASSERT_EQ(selected.size(), 2u);
  EXPECT_EQ(selected[0].first, "b");
}

}  // namespace
}  // namespace kelvorine
