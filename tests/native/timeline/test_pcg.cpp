// The timelines' generator and uniform choice against values computed independently by
// tests/reference/pcg_reference.py (Python integers, written from the generator's definition);
// the state-42 outputs are also the PCG C library's published test values.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "timeline/pcg.hpp"

namespace kelvorine {
namespace {

Pcg128 counting_seed() {
  uint8_t bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(i);
  return Pcg128::from_seed_bytes(bytes);
}

struct OutputCase {
  const char* name;
  Pcg128 rng;
  std::array<uint64_t, 6> expected;
};

TEST(Pcg128, OutputsMatchTheReference) {
  const uint8_t zero[16] = {};
  OutputCase cases[] = {
      {"state 42", Pcg128(42),
       {0x63b4a3a813ce700aull, 0x382954200617ab24ull, 0xa7fd85ae3fe950ceull, 0xd715286aa2887737ull,
        0x60c92fee2e59f32cull, 0x84c4e96beff30017ull}},
      {"bytes 0..15", counting_seed(),
       {0x1014d7653cb11dbfull, 0xe462843d5edb913aull, 0x7fe4095d9c031680ull, 0xf7fab220142416e1ull,
        0x842c3feeeb7264f1ull, 0xbf49410a148a2f01ull}},
      // All-zero bytes: the forced lowest bit makes the state 1.
      {"zero bytes", Pcg128::from_seed_bytes(zero),
       {0xe160e53261800aabull, 0x2a2911d587fc4ed5ull, 0xdfe75554bbd34d0dull, 0x2a4cf66b28796f51ull,
        0x500eb6de08bd473bull, 0x866066c50dab6374ull}},
  };
  for (OutputCase& c : cases) {
    for (uint64_t want : c.expected) EXPECT_EQ(c.rng.next_u64(), want) << c.name;
  }
}

TEST(Pcg128, ThirtyTwoBitDrawIsTheLowHalfOfAnOutput) {
  Pcg128 a = counting_seed(), b = counting_seed();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(a.next_u32(), static_cast<uint32_t>(b.next_u64()));
}

struct UniformCase {
  uint32_t n;
  std::array<uint32_t, 6> expected;
};

TEST(Pcg128, UniformIndexMatchesTheReference) {
  // 0x80000001 rejects about half of all draws; 0xFFFFFFFF is the largest n.
  const UniformCase cases[] = {
      {1, {0, 0, 0, 0, 0, 0}},
      {2, {0, 1, 0, 0, 1, 0}},
      {3, {0, 1, 0, 0, 1, 0}},
      {7, {1, 2, 4, 0, 6, 0}},
      {1000, {237, 370, 609, 78, 919, 80}},
      {0x80000001u, {795723933, 1975071353, 1197146669, 1689377762, 664334996, 1034070010}},
      {0xFFFFFFFFu, {1018240446, 1591447865, 2617448063u, 337909472, 3950142704u, 344600320}},
  };
  for (const UniformCase& c : cases) {
    Pcg128 rng = counting_seed();
    for (uint32_t want : c.expected) EXPECT_EQ(rng.uniform_index(c.n), want) << "n = " << c.n;
  }
}

TEST(Pcg128, EntropySeedsDiffer) {
  EXPECT_NE(Pcg128::from_entropy().state(), Pcg128::from_entropy().state());
  EXPECT_EQ(Pcg128::from_entropy().state() & 1, 1u);
}

}  // namespace
}  // namespace kelvorine
