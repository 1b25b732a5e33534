// Fault-safe reads of this process's own memory. The sampler reads pointers into interpreter
// frames that may have been freed or unmapped meanwhile; the kernel's copy fails cleanly where a
// plain load would fault.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.hpp"

namespace kelvorine {

class MemoryReader {
 public:
  // The process whose memory is read: this one.
  static MemoryReader self();

  // The 8 bytes at `address`, or an error.
  Result<uint64_t> read_u64(uint64_t address) const;

  // Copies `size` bytes at `address` into `out`; false when they cannot all be read.
  bool read(uint64_t address, void* out, size_t size) const;

 private:
  explicit MemoryReader(int pid) : pid_(pid) {}
  int pid_;
};

}  // namespace kelvorine
