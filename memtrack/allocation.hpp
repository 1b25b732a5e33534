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

namespace memory {
// The operating-system process id that made an allocation (the parent's or a forked child's), as
// carried by tracking commands. Timelines key processes by a 64-bit id of their own.
using ProcessUid = uint32_t;
}  // namespace memory

struct Allocation {
  static constexpr uint32_t MIB_FLAG = 0x80000000u;
  static constexpr uint64_t MAX_EXACT = 0x7FFFFFFFu;
  static constexpr uint64_t MAX_MIB = 0x7FFFFFFFu;

  CallstackId callstack_id = 0;
  uint32_t compressed_size = 0;

  static constexpr uint32_t compress(uint64_t size) {
    if (size <= MAX_EXACT) return static_cast<uint32_t>(size);
    // Round to the nearest MiB without computing size + 512 KiB (which could wrap), and saturate
    // sizes beyond 2^51 bytes that 31 bits of MiB cannot hold.
    uint64_t mib = (size >> 20) + ((size >> 19) & 1);
    if (mib > MAX_MIB) mib = MAX_MIB;
    return MIB_FLAG | static_cast<uint32_t>(mib);
  }
  static constexpr uint64_t decode(uint32_t compressed) {
    if (compressed & MIB_FLAG) return uint64_t{compressed & ~MIB_FLAG} << 20;
    return compressed;
  }

  static constexpr Allocation make(CallstackId id, uint64_t size) { return Allocation{id, compress(size)}; }
  constexpr uint64_t size() const { return decode(compressed_size); }

  bool operator==(const Allocation&) const = default;
};

static_assert(sizeof(Allocation) == 8);

}  // namespace kelvorine
