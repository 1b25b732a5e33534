// The call-stack cleaner used when call stacks become flamegraph lines: it cuts a stack at the
// marker function and turns byte offsets into line numbers.
#pragma once

#include "callstack/callstack.hpp"

namespace kelvorine {

class CallstackCleanup {
 public:
  virtual ~CallstackCleanup() = default;
  virtual Callstack cleanup(const Callstack& callstack) const = 0;
};

// Leaves call stacks as they are (useful where no tracker state exists, e.g. in tests).
class IdentityCallstackCleanup final : public CallstackCleanup {
 public:
  Callstack cleanup(const Callstack& callstack) const override { return Callstack(callstack.calls); }
};

}  // namespace kelvorine
