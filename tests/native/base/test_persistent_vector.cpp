#include "base/persistent_vector.hpp"

#include <cstdint>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

namespace kelvorine {
namespace {

// Small chunks (4 wide) so a few hundred elements already build a multi-level tree.
using SmallVector = PersistentVector<uint64_t, 2>;

std::vector<uint64_t> contents(const SmallVector& v) {
  std::vector<uint64_t> out;
  v.for_each([&](size_t i, uint64_t x) {
    EXPECT_EQ(i, out.size());
    out.push_back(x);
  });
  return out;
}

TEST(PersistentVectorTest, PushGetSetAddAcrossLevels) {
  for (size_t n : {0u, 1u, 4u, 5u, 16u, 17u, 64u, 65u, 300u}) {
    SCOPED_TRACE(n);
    SmallVector v;
    std::vector<uint64_t> model;
    for (size_t i = 0; i < n; ++i) {
      v.push_back(i * 3);
      model.push_back(i * 3);
    }
    for (size_t i = 0; i < n; i += 7) {
      v.set(i, 1000 + i);
      model[i] = 1000 + i;
      v.add(i, 5);
      model[i] += 5;
    }
    ASSERT_EQ(v.size(), n);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(v.get(i), model[i]) << i;
    EXPECT_EQ(contents(v), model);
    EXPECT_EQ(v.sum(), std::accumulate(model.begin(), model.end(), uint64_t{0}));
  }
}

TEST(PersistentVectorTest, SubtractWrapsLikeUnsigned) {
  SmallVector v;
  v.push_back(3);
  v.subtract(0, 5);
  EXPECT_EQ(v.get(0), UINT64_MAX - 1);
  v.add(0, 2);
  EXPECT_EQ(v.get(0), 0u);
}

TEST(PersistentVectorTest, CopiesAreIndependentBothWays) {
  SmallVector original;
  for (uint64_t i = 0; i < 100; ++i) original.push_back(i);
  SmallVector snapshot = original;
  EXPECT_TRUE(snapshot.shares_root_with(original));

  // Writes to the original (including growth) leave the copy as it was...
  original.add(42, 1000);
  original.set(0, 7);
  for (uint64_t i = 0; i < 200; ++i) original.push_back(1);
  std::vector<uint64_t> expected(100);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(contents(snapshot), expected);
  EXPECT_EQ(snapshot.size(), 100u);

  // ...and writes to the copy leave the original alone.
  snapshot.set(42, 1);
  snapshot.push_back(99);
  EXPECT_EQ(original.get(42), 1042u);
  EXPECT_EQ(original.size(), 300u);
  EXPECT_EQ(snapshot.get(42), 1u);
  EXPECT_EQ(snapshot.get(100), 99u);
}

TEST(PersistentVectorTest, ManyGenerationsOfSnapshots) {
  // Each generation shares with the previous one; all must keep their own values.
  SmallVector live;
  for (int i = 0; i < 50; ++i) live.push_back(0);
  std::vector<SmallVector> snapshots;
  for (uint64_t g = 0; g < 20; ++g) {
    snapshots.push_back(live);
    live.add(g * 2, g + 1);
  }
  for (uint64_t g = 0; g < 20; ++g) {
    uint64_t expected_sum = 0;
    for (uint64_t k = 0; k < g; ++k) expected_sum += k + 1;
    EXPECT_EQ(snapshots[g].sum(), expected_sum) << g;
  }
  snapshots.clear();  // dropping the shared chunks must not disturb the live vector
  EXPECT_EQ(live.sum(), 210u);
}

TEST(PersistentVectorTest, FilledAndDefaultWidth) {
  auto v = PersistentVector<uint64_t>::filled(5000, 2);
  EXPECT_EQ(v.size(), 5000u);
  EXPECT_EQ(v.sum(), 10000u);
  EXPECT_EQ(v.get(4999), 2u);
  EXPECT_EQ(PersistentVector<uint64_t>().sum(), 0u);
}

}  // namespace
}  // namespace kelvorine
