// One live tracked heap allocation: its call stack id and its size, in 8 bytes. There can be
// millions of these, so the size is squeezed into 32 bits:
//
//   compressed_size: [31] 0 -> bits 30..0 are the size in bytes (up to 0x7FFFFFFF)
//                    [31] 1 -> bits 30..0 are the size in MiB, rounded to the nearest MiB
//
// Totals always add and subtract the decoded size, never the reported one, so adding and later
// removing an allocation cancel exactly.
#pragma once

#include <cstdint>

#include "callstack/callstack.hpp"

namespace kelvorine {

struct Allocation {
  static constexpr uint32_t kMibFlag = 0x80000000u;
  static constexpr uint64_t kMaxExact = 0x7FFFFFFFu;
  static constexpr uint64_t kMaxMib = 0x7FFFFFFFu;

  CallstackId callstack_id = 0;
  uint32_t compressed_size = 0;

  static constexpr uint32_t compress(uint64_t size) {
    if (size <= kMaxExact) return static_cast<uint32_t>(size);
    // Round to the nearest MiB without computing size + 512 KiB (which could wrap), and saturate
    // sizes beyond 2^51 bytes that 31 bits of MiB cannot hold.
    uint64_t mib = (size >> 20) + ((size >> 19) & 1);
    if (mib > kMaxMib) mib = kMaxMib;
    return kMibFlag | static_cast<uint32_t>(mib);
  }
  static constexpr uint64_t decode(uint32_t compressed) {
    if (compressed & kMibFlag) return uint64_t{compressed & ~kMibFlag} << 20;
    return compressed;
  }

  static constexpr Allocation make(CallstackId id, uint64_t size) { return Allocation{id, compress(size)}; }
  constexpr uint64_t size() const { return decode(compressed_size); }

  bool operator==(const Allocation&) const = default;
};

static_assert(sizeof(Allocation) == 8);

}  // namespace kelvorine
