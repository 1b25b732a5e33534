// Keyed hashing for the tracker's hash maps. With PYTHONHASHSEED set to a number, the keys are
// derived from it, so maps built by `new_hashmap` iterate in the same order in every run with the
// same seed (as the interpreter's own dicts do); otherwise every map gets fresh random keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

#include <boost/unordered/unordered_flat_map.hpp>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace kelvorine {

// The seed encoded by a PYTHONHASHSEED value (nullopt = unset). Only a plain unsigned 64-bit
// decimal number gives a seed; "random", text that is not valid UTF-8 (it cannot be all ASCII
// digits) and anything else that is not such a number give none.
std::optional<uint64_t> parse_hash_seed(std::optional<std::string_view> value);

// HASH_SEED.get(): PYTHONHASHSEED parsed once, on first use, and kept for the life of the process.
struct LazyHashSeed {
  const std::optional<uint64_t>& get() const;
};
inline constexpr LazyHashSeed HASH_SEED{};

// XXH3 keyed with one 64-bit value derived from four 64-bit keys. Its output is fully mixed, so
// boost::unordered_flat_map uses it as is (is_avalanching).
class SeededHasher {
 public:
  using is_avalanching = void;

  SeededHasher() = default;  // key 0: deterministic, for maps that do not need keying
  static SeededHasher from_keys(uint64_t k0, uint64_t k1, uint64_t k2, uint64_t k3);
  // Keys s, s + 1, s + 2, s + 3 (wrapping).
  static SeededHasher from_seed(uint64_t seed);
  static SeededHasher random();

  uint64_t key() const { return key_; }

  template <typename T>
    requires std::is_integral_v<T>
  size_t operator()(T value) const noexcept {
    uint64_t v = static_cast<uint64_t>(value);
    return static_cast<size_t>(XXH3_64bits_withSeed(&v, sizeof v, key_));
  }
  // Values that hash themselves with a key (call stacks, for one).
  template <typename T>
    requires requires(const T& t, uint64_t key) { t.hash(key); }
  size_t operator()(const T& value) const noexcept {
    return static_cast<size_t>(value.hash(key_));
  }

 private:
  explicit SeededHasher(uint64_t key) : key_(key) {}
  uint64_t key_ = 0;
};

// Keyed from HASH_SEED when it is set, else random.
SeededHasher new_hasher();

template <typename K, typename V>
using SeededHashMap = boost::unordered_flat_map<K, V, SeededHasher>;

template <typename K, typename V>
SeededHashMap<K, V> new_hashmap() {
  return SeededHashMap<K, V>(0, new_hasher());
}

}  // namespace kelvorine
