/*
 * Checks PersistentMap, a hashed trie whose copies share structure. Inserts, replacements, lookups
 * and for_each are compared against std::map, including keys whose hashes collide completely.
 * Copies must share a root until either side changes, after which neither sees the other's
 * changes.
 */
#include "base/persistent_map.hpp"

#include <cstdint>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace kelvorine {
namespace {

// Sends every key to one of two hashes, so keys pile up below the last trie level.
struct CollidingHash {
  // Even keys all hash to 0x1234, and odd keys to the same value with bit 63 set.
  uint64_t operator()(uint64_t key) const { return key % 2 == 0 ? 0x1234 : 0x1234 + (uint64_t{1} << 63); }
};

template <typename Map>
std::map<uint64_t, std::string> contents(const Map& m) {
  std::map<uint64_t, std::string> out;
  // A key that for_each reports twice makes the emplace fail, and with it the expectation.
  m.for_each([&](uint64_t k, const std::string& v) { EXPECT_TRUE(out.emplace(k, v).second) << k; });
  return out;
}

template <typename Map>
void check_against_model(int n) {
  Map m;
  std::map<uint64_t, std::string> model;
  for (int i = 0; i < n; ++i) {
    // Keys are multiples of 7919, so each i gives a distinct key.
    uint64_t key = static_cast<uint64_t>(i) * 7919;
    EXPECT_TRUE(m.insert(key, std::to_string(i)));
    model[key] = std::to_string(i);
  }
  for (int i = 0; i < n; i += 3) {  // replacing keeps the size
    uint64_t key = static_cast<uint64_t>(i) * 7919;
    // insert returns false when it replaces an existing key.
    EXPECT_FALSE(m.insert(key, "r" + std::to_string(i)));
    model[key] = "r" + std::to_string(i);
  }
  ASSERT_EQ(m.size(), model.size());
  for (const auto& [k, v] : model) {
    const std::string* found = m.find(k);
    ASSERT_NE(found, nullptr) << k;
    EXPECT_EQ(*found, v);
  }
  // 1 is not a multiple of 7919, so it was never inserted.
  EXPECT_EQ(m.find(1), nullptr);
  EXPECT_EQ(contents(m), model);
}

TEST(PersistentMapTest, InsertFindReplaceForEach) { check_against_model<PersistentMap<uint64_t, std::string>>(5000); }

TEST(PersistentMapTest, FullHashCollisions) {
  // Of the 60 keys, 30 share each of the two hashes.
  check_against_model<PersistentMap<uint64_t, std::string, CollidingHash>>(60);
}

TEST(PersistentMapTest, EmptyMap) {
  PersistentMap<uint64_t, std::string> m;
  EXPECT_EQ(m.size(), 0u);
  EXPECT_EQ(m.find(0), nullptr);
  EXPECT_TRUE(contents(m).empty());
}

template <typename Map>
void check_persistence() {
  Map original;
  for (uint64_t i = 0; i < 500; ++i) original.insert(i, "v" + std::to_string(i));
  Map copy = original;
  // A fresh copy shares its root with the original.
  EXPECT_TRUE(copy.shares_root_with(original));

  original.insert(7, "changed");
  original.insert(100000, "new");
  EXPECT_EQ(*copy.find(7), "v7");
  EXPECT_EQ(copy.find(100000), nullptr);
  EXPECT_EQ(copy.size(), 500u);

  copy.insert(8, "copy-changed");
  copy.insert(200000, "copy-new");
  EXPECT_EQ(*original.find(8), "v8");
  EXPECT_EQ(original.find(200000), nullptr);
  EXPECT_EQ(*original.find(7), "changed");
  // Each side grew by one, since one of its two inserts replaced a key and the other added one.
  EXPECT_EQ(original.size(), 501u);
  EXPECT_EQ(copy.size(), 501u);
  EXPECT_FALSE(copy.shares_root_with(original));
}

TEST(PersistentMapTest, CopiesAreIndependentBothWays) {
  check_persistence<PersistentMap<uint64_t, std::string>>();
  check_persistence<PersistentMap<uint64_t, std::string, CollidingHash>>();
}

}  // namespace
}  // namespace kelvorine
