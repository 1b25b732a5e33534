/*
 * Reads memory of the process whose id self() captures, through process_vm_readv with a single
 * local and a single remote vector. A copy that returns fewer bytes than asked counts as a
 * failure.
 */
#include "core/memory_reader.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelvorine {

MemoryReader MemoryReader::self() { return MemoryReader(getpid()); }

Result<uint64_t> MemoryReader::read_u64(uint64_t address) const {
  uint64_t buffer = 0;
  iovec local{&buffer, sizeof buffer};
  iovec remote{reinterpret_cast<void*>(address), sizeof buffer};
  ssize_t n = process_vm_readv(pid_, &local, 1, &remote, 1, 0);
  if (n < 0) return Error(std::string("process_vm_readv failed: ") + std::strerror(errno));
  // A short count means part of the 8 bytes lay in memory that could not be read.
  if (n != static_cast<ssize_t>(sizeof buffer)) return Error("Failed tor read");
  return buffer;
}

bool MemoryReader::read(uint64_t address, void* out, size_t size) const {
  if (address == 0) return false;
  iovec local{out, size};
  iovec remote{reinterpret_cast<void*>(address), size};
  return process_vm_readv(pid_, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

}  // namespace kelvorine
