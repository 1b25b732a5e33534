/*
 * Turns PYTHONHASHSEED into hasher keys. The variable is parsed once into an optional seed;
 * new_hasher then spreads that seed into four consecutive keys, or draws four random keys when
 * there is none. from_keys folds whichever four keys it gets into the single XXH3 seed with one
 * XXH3 hash of their 32 bytes, so equal seeds give equal hashers in every run.
 */
#include "base/hash_seed.hpp"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <random>

namespace kelvorine {

std::optional<uint64_t> parse_hash_seed(std::optional<std::string_view> value) {
  if (!value || value->empty() || *value == "random") return std::nullopt;
  uint64_t seed = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Overflow guard before the multiply: for "18446744073709551616" the seed 1844674407370955161
    // exceeds (UINT64_MAX - 6) / 10 = 1844674407370955160, so the value is refused; with a last
    // digit of 5 it passes and yields UINT64_MAX.
    if (seed > (UINT64_MAX - digit) / 10) return std::nullopt;  // does not fit in 64 bits
    seed = seed * 10 + digit;
  }
  return seed;
}

const std::optional<uint64_t>& LazyHashSeed::get() const {
  // A function-local static, so the environment is read at the first get() and later changes to
  // the variable are not seen.
  static const std::optional<uint64_t> seed = [] {
    const char* raw = std::getenv("PYTHONHASHSEED");
    return parse_hash_seed(raw ? std::optional<std::string_view>(raw) : std::nullopt);
  }();
  return seed;
}

SeededHasher SeededHasher::from_keys(uint64_t k0, uint64_t k1, uint64_t k2, uint64_t k3) {
  const uint64_t keys[4] = {k0, k1, k2, k3};
  return SeededHasher(XXH3_64bits(keys, sizeof keys));
}

// The additions wrap: a seed of UINT64_MAX gives keys UINT64_MAX, 0, 1, 2.
SeededHasher SeededHasher::from_seed(uint64_t seed) { return from_keys(seed, seed + 1, seed + 2, seed + 3); }

SeededHasher SeededHasher::random() {
  uint64_t keys[4];
  try {
    std::random_device device;
    // Two draws make each 64-bit key, the first shifted into the high half.
    for (uint64_t& k : keys) k = (uint64_t{device()} << 32) ^ device();
  } catch (const std::exception&) {
    // No entropy source: a clock reading still gives per-map keys; keying is a nicety here,
    // never a reason to fail.
    uint64_t t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    // A fixed step keeps the four keys distinct.
    for (int i = 0; i < 4; ++i) keys[i] = t + static_cast<uint64_t>(i) * 0x9e3779b97f4a7c15ULL;
  }
  return from_keys(keys[0], keys[1], keys[2], keys[3]);
}

SeededHasher new_hasher() {
  const auto& seed = HASH_SEED.get();
  return seed ? SeededHasher::from_seed(*seed) : SeededHasher::random();
}

}  // namespace kelvorine
