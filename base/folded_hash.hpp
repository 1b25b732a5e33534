// The fixed-key folded-multiply hash behind function ids and call-stack fingerprints. The keys are
// constants, so a parent and its forked children compute the same values without coordination.
#pragma once

#include <bit>
#include <cstdint>

namespace kelvorine {

inline constexpr uint64_t FOLDED_HASH_MULTIPLE = 0x5851f42d4c957f2d;

// High and low halves of the full 128-bit product, xor-ed together.
constexpr uint64_t folded_multiply(uint64_t a, uint64_t b) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(product >> 64) ^ static_cast<uint64_t>(product);
}

struct FoldedHasher {
  uint64_t buffer;
  uint64_t pad;

  constexpr void update(uint64_t x) { buffer = folded_multiply(buffer ^ x, FOLDED_HASH_MULTIPLE); }

  constexpr uint64_t finish() const {
    return std::rotl(folded_multiply(buffer, pad), static_cast<int>(buffer & 63));
  }
};

}  // namespace kelvorine
