#include "callstack/function_id.hpp"

#include <bit>
#include <cstring>

#include "base/folded_hash.hpp"

namespace kelvorine {

namespace {

constexpr uint64_t BUFFER_KEY = 0x1094870baaa2bda1;
constexpr uint64_t PAD_KEY = 0x83d8e29a220a342b;
constexpr uint64_t EXTRA_KEY_0 = 0xe4a8e1028a7becfc;
constexpr uint64_t EXTRA_KEY_1 = 0x24e8824df59a666f;
constexpr int MIX_ROTATION = 23;

// Little-endian reads of unaligned words; the host is little-endian (x86-64, arm64).
static_assert(std::endian::native == std::endian::little);

template <typename T>
uint64_t read_le(const char* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

class FunctionIdHasher {
 public:
  void absorb(std::string_view s) {
    const size_t n = s.size();
    const char* p = s.data();
    h_.buffer = (h_.buffer + n) * FOLDED_HASH_MULTIPLE;
    if (n <= 8) {
      if (n >= 4) {
        mix(read_le<uint32_t>(p), read_le<uint32_t>(p + n - 4));
      } else if (n >= 2) {
        mix(read_le<uint16_t>(p), read_le<uint8_t>(p + n - 1));
      } else if (n == 1) {
        mix(read_le<uint8_t>(p), read_le<uint8_t>(p));
      } else {
        mix(0, 0);
      }
    } else if (n <= 16) {
      mix(read_le<uint64_t>(p), read_le<uint64_t>(p + n - 8));
    } else {
      // The last 16 bytes first, then whole 16-byte blocks from the start while more than 16
      // remain; the tail block may overlap the last of them.
      mix(read_le<uint64_t>(p + n - 16), read_le<uint64_t>(p + n - 8));
      size_t remaining = n;
      while (remaining > 16) {
        mix(read_le<uint64_t>(p), read_le<uint64_t>(p + 8));
        p += 16;
        remaining -= 16;
      }
    }
    // Every string ends with an 0xff word.
    h_.update(0xff);
  }

  void absorb(uint32_t value) { h_.update(value); }

  uint64_t finish() const { return h_.finish(); }

 private:
  void mix(uint64_t a, uint64_t b) {
    const uint64_t combined = folded_multiply(a ^ EXTRA_KEY_0, b ^ EXTRA_KEY_1);
    h_.buffer = std::rotl((h_.buffer + h_.pad) ^ combined, MIX_ROTATION);
  }

  FoldedHasher h_{BUFFER_KEY, PAD_KEY};
};

}  // namespace

FunctionId compute_function_id(std::string_view filename, std::string_view function, int32_t first_line) {
  FunctionIdHasher hasher;
  hasher.absorb(filename);
  hasher.absorb(function);
  hasher.absorb(static_cast<uint32_t>(first_line));
  return hasher.finish();
}

}  // namespace kelvorine
