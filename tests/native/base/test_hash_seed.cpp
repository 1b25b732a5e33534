/*
 * Checks parse_hash_seed, which turns an optional setting into a fixed seed, and SeededHasher,
 * whose keys and map iteration order follow from the seed.
 */
#include "base/hash_seed.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace kelvorine {
namespace {

struct SeedCase {
  const char* name;
  std::optional<std::string_view> value;
  std::optional<uint64_t> seed;
};

class HashSeedParseTest : public testing::TestWithParam<SeedCase> {};

// Each case's name becomes its test name through the lambda below.
TEST_P(HashSeedParseTest, Parses) { EXPECT_EQ(parse_hash_seed(GetParam().value), GetParam().seed); }

// Only plain decimal digits within uint64_t give a seed. Unset, "random", overflow at 2^64, empty
// text, a sign, whitespace, trailing characters and invalid UTF-8 all give none.
INSTANTIATE_TEST_SUITE_P(
    Cases, HashSeedParseTest,
    testing::Values(SeedCase{"unset", std::nullopt, std::nullopt}, SeedCase{"random", "random", std::nullopt},
                    SeedCase{"zero", "0", 0}, SeedCase{"number", "12345", 12345},
                    SeedCase{"max", "18446744073709551615", UINT64_MAX},
                    SeedCase{"too_big", "18446744073709551616", std::nullopt},
                    SeedCase{"empty", "", std::nullopt}, SeedCase{"negative", "-1", std::nullopt},
                    SeedCase{"space", " 1", std::nullopt}, SeedCase{"suffix", "1x", std::nullopt},
                    SeedCase{"not_utf8", "\xff\xfe", std::nullopt}),
    [](const testing::TestParamInfo<SeedCase>& info) { return info.param.name; });

TEST(SeededHasherTest, SameSeedSameKeysDifferentSeedsDiffer) {
  EXPECT_EQ(SeededHasher::from_seed(42).key(), SeededHasher::from_seed(42).key());
  // from_seed(s) equals from_keys(s, s+1, s+2, s+3), wrapping at 2^64, so UINT64_MAX gives
  // UINT64_MAX, 0, 1, 2.
  EXPECT_EQ(SeededHasher::from_seed(42).key(), SeededHasher::from_keys(42, 43, 44, 45).key());
  EXPECT_NE(SeededHasher::from_seed(42).key(), SeededHasher::from_seed(43).key());
  EXPECT_EQ(SeededHasher::from_seed(UINT64_MAX).key(), SeededHasher::from_keys(UINT64_MAX, 0, 1, 2).key());
  // Two random hashers are expected to get different keys.
  EXPECT_NE(SeededHasher::random().key(), SeededHasher::random().key());
  EXPECT_NE(SeededHasher::from_seed(1)(uint64_t{7}), SeededHasher::from_seed(2)(uint64_t{7}));
}

TEST(SeededHasherTest, MapsWithTheSameSeedIterateAlike) {
  auto order = [](SeededHasher hasher) {
    SeededHashMap<uint64_t, int> map(0, hasher);
    // The keys are multiples of 4096, so their low 12 bits are all zero.
    for (uint64_t i = 0; i < 1000; ++i) map.emplace(i * 4096, 0);
    std::vector<uint64_t> keys;
    for (const auto& [k, v] : map) keys.push_back(k);
    return keys;
  };
  EXPECT_EQ(order(SeededHasher::from_seed(9)), order(SeededHasher::from_seed(9)));
  // The same seed gives the same order, and a different seed changes the order for these keys.
  EXPECT_NE(order(SeededHasher::from_seed(9)), order(SeededHasher::from_seed(10)));
}

}  // namespace
}  // namespace kelvorine
