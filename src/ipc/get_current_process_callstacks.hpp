// The one command a parent runs in its children: a snapshot of the child's threads.
//
// Seam: the performance sample types (thread statuses, call stacks per thread, native-library
// counts) are not in this tree yet. Until they are, the answer is `ProcessSnapshot`, which carries
// the child's process id and is encoded exactly as a process sample with no threads:
//   u64 process uid | u64 0 (no call-stack entries) | u64 0 (no native-library entries)
// so that both sides already speak the final wire form. When the sample type lands, `Response`
// becomes it and `call()` takes the current process's sample.
#pragma once

#include <unistd.h>

#include <cstdint>

#include "base/byte_codec.hpp"
#include "base/error.hpp"

namespace kelvorine {

struct ProcessSnapshot {
  uint64_t process_uid = 0;

  void encode(ByteEncoder& out) const {
    out.put<uint64_t>(process_uid);
    out.put<uint64_t>(0);
    out.put<uint64_t>(0);
  }
  static Result<ProcessSnapshot> decode(ByteDecoder& in);
};

struct GetCurrentProcessCallstacks {
  using Response = ProcessSnapshot;
  Response call() const { return ProcessSnapshot{static_cast<uint64_t>(::getpid())}; }
  void encode(ByteEncoder&) const {}
  static Result<GetCurrentProcessCallstacks> decode(ByteDecoder&) { return GetCurrentProcessCallstacks{}; }
};

}  // namespace kelvorine
