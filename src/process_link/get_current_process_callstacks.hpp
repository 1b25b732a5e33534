// The one command a parent runs in its children: a snapshot of the child's threads, answered with
// the child's ProcessPerformanceSample (wire form in timeline/process_sample.hpp).
#pragma once

#include "base/byte_codec.hpp"
#include "base/error.hpp"
#include "timeline/process_sample.hpp"

namespace kelvorine {

struct GetCurrentProcessCallstacks {
  using Response = ProcessPerformanceSample;
  // Runs in the child, on its command reader (where blocking is allowed).
  Response call() const;
  void encode(ByteEncoder&) const {}
  static Result<GetCurrentProcessCallstacks> decode(ByteDecoder&) { return GetCurrentProcessCallstacks{}; }
};

}  // namespace kelvorine
