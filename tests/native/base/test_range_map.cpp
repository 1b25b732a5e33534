/*
 * Checks RangeMap, which holds address ranges that each carry a value. add records a range and
 * returns how many bytes it really covers. remove cuts a span out of every range it overlaps and
 * returns one Removed entry of {value, bytes} per overlap, in address order. ranges and
 * total_bytes then report what is left. The parameterised cases each start from one mapping and
 * apply one removal, while the named tests cover several ranges, overlapping ranges and spans that
 * run past the top of the 64-bit address space.
 */
#include "base/range_map.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace kelvorine {
namespace {

using Range = RangeMap::Range;
using Removed = RangeMap::Removed;

// One removal and its expected outcome: kept holds the surviving ranges as half-open [start, end)
// with their value, and removed holds the expected {value, bytes} overlaps.
struct RemoveCase {
  const char* name;
  uint64_t start;
  uint64_t size;
  std::vector<Range> kept;
  std::vector<Removed> removed;
  uint64_t mapped_start = 100;
  uint64_t mapped_size = 100;
};

// One mapping (by default [100, 200)) with value 7, and one removal per case.
class RangeMapRemoveTest : public testing::TestWithParam<RemoveCase> {};

TEST_P(RangeMapRemoveTest, TrimsSplitsOrDrops) {
  const RemoveCase& c = GetParam();
  RangeMap map;
  map.add(c.mapped_start, c.mapped_size, 7);
  EXPECT_EQ(map.remove(c.start, c.size), c.removed);
  EXPECT_EQ(map.ranges(), c.kept);
  uint64_t kept_bytes = 0;
  // total_bytes must equal the summed widths of the kept ranges; for example, "inside" keeps 20 +
  // 50 = 70 of the 100 bytes.
  for (const Range& r : c.kept) kept_bytes += r.end - r.start;
  EXPECT_EQ(map.total_bytes(), kept_bytes);
}

// Touching spans such as [50, 100) and [200, 210) share no byte with [100, 200), so they remove
// nothing. In "wraps_address_space", start + size overflows, yet the removal still reaches the end
// of the mapping and takes 50 bytes. The last case maps three 4096-byte pages at 0x10000 and takes
// out the middle one.
INSTANTIATE_TEST_SUITE_P(
    Cases, RangeMapRemoveTest,
    testing::Values(RemoveCase{"inside", 120, 30, {{100, 120, 7}, {150, 200, 7}}, {{7, 30}}},
                    RemoveCase{"tail", 150, 100, {{100, 150, 7}}, {{7, 50}}},
                    RemoveCase{"tail_exact", 150, 50, {{100, 150, 7}}, {{7, 50}}},
                    RemoveCase{"head", 50, 100, {{150, 200, 7}}, {{7, 50}}},
                    RemoveCase{"head_exact", 100, 50, {{150, 200, 7}}, {{7, 50}}},
                    RemoveCase{"whole", 100, 100, {}, {{7, 100}}},
                    RemoveCase{"covering", 0, 1000, {}, {{7, 100}}},
                    RemoveCase{"before_touching", 50, 50, {{100, 200, 7}}, {}},
                    RemoveCase{"after_touching", 200, 10, {{100, 200, 7}}, {}},
                    RemoveCase{"size_zero_inside", 150, 0, {{100, 200, 7}}, {}},
                    RemoveCase{"wraps_address_space", 150, UINT64_MAX, {{100, 150, 7}}, {{7, 50}}},
                    RemoveCase{"middle_page_of_three",
                               0x11000,
                               4096,
                               {{0x10000, 0x11000, 7}, {0x12000, 0x13000, 7}},
                               {{7, 4096}},
                               0x10000,
                               12288}),
    [](const testing::TestParamInfo<RemoveCase>& info) { return info.param.name; });

TEST(RangeMapTest, RemovalAcrossTwoRangesReportsEachOverlapInOrder) {
  RangeMap map;
  map.add(0, 100, 1);
  map.add(100, 100, 2);
  map.add(500, 10, 3);
  // The span [60, 140) takes 40 bytes from each neighbour, and the range at 500 lies outside it
  // and stays whole.
  EXPECT_EQ(map.remove(60, 80), (std::vector<Removed>{{1, 40}, {2, 40}}));
  EXPECT_EQ(map.ranges(), (std::vector<Range>{{0, 60, 1}, {140, 200, 2}, {500, 510, 3}}));
}

TEST(RangeMapTest, OverlappingRangesAreKeptAndRemovedSeparately) {
  RangeMap map;
  map.add(0, 100, 1);
  map.add(50, 100, 2);  // not merged
  // Both 100-byte ranges count in full, so the 50 bytes where they overlap are counted twice.
  EXPECT_EQ(map.total_bytes(), 200u);
  EXPECT_EQ(map.remove(0, 150), (std::vector<Removed>{{1, 100}, {2, 100}}));
  EXPECT_TRUE(map.ranges().empty());
}

TEST(RangeMapTest, AddCutsRangesThatWouldWrap) {
  RangeMap map;
  // 100 bytes from UINT64_MAX - 10 would wrap, so the range is cut to end at UINT64_MAX and add
  // reports the 10 bytes it kept.
  EXPECT_EQ(map.add(UINT64_MAX - 10, 100, 1), 10u);
  EXPECT_EQ(map.ranges(), (std::vector<Range>{{UINT64_MAX - 10, UINT64_MAX, 1}}));
  EXPECT_EQ(map.remove(UINT64_MAX - 20, 1000), (std::vector<Removed>{{1, 10}}));
}

}  // namespace
}  // namespace kelvorine
