// The random generator of the timelines: PCG's multiplicative generator with 128-bit state and
// XSL-RR output (the 128-bit "MCG" member of the PCG family), and the uniform choice of an index
// drawn from it. Only the timelines' representative samples depend on it; nothing secret does.
#pragma once

#include <bit>
#include <cstdint>

namespace kelvorine {

class Pcg128 {
 public:
  using State = unsigned __int128;
  static constexpr State MULTIPLIER = (State{0x2360ed051fc65da4ull} << 64) | State{0x4385df649fccf645ull};

  // A multiplicative generator needs an odd state: the lowest bit is forced to 1.
  explicit constexpr Pcg128(State seed) : state_(seed | 1) {}
  // Seeded from 16 bytes of the operating system's random source, read as a little-endian number.
  static Pcg128 from_entropy();
  // The same reading of 16 given bytes.
  static Pcg128 from_seed_bytes(const uint8_t (&bytes)[16]);

  // Step, then output: (high XOR low) rotated right by the top 6 bits of the new state.
  constexpr uint64_t next_u64() {
    state_ *= MULTIPLIER;
    const uint64_t high = static_cast<uint64_t>(state_ >> 64);
    const uint64_t low = static_cast<uint64_t>(state_);
    return std::rotr(high ^ low, static_cast<int>(high >> 58));
  }
  constexpr uint32_t next_u32() { return static_cast<uint32_t>(next_u64()); }

  // An index in [0, n), n >= 1, every index equally likely: widening multiplication with
  // rejection of the biased low zone.
  constexpr uint32_t uniform_index(uint32_t n) {
    const uint32_t zone = (n << std::countl_zero(n)) - 1u;
    while (true) {
      const uint64_t product = uint64_t{next_u32()} * n;
      if (static_cast<uint32_t>(product) <= zone) return static_cast<uint32_t>(product >> 32);
    }
  }

  constexpr State state() const { return state_; }

 private:
  State state_;
};

}  // namespace kelvorine
