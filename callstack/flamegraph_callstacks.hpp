// Call stacks with amounts (bytes or samples), with what is needed to label them: the data of a
// flamegraph before it becomes folded lines (flamegraph/flamegraph.hpp, `to_lines`).
#pragma once

#include <cstdint>
#include <memory>

#include <boost/unordered/unordered_flat_map.hpp>

#include "callstack/callstack.hpp"
#include "callstack/callstack_cleanup.hpp"
#include "callstack/function_locations.hpp"

namespace kelvorine {

struct CallstackHasher {
  size_t operator()(const Callstack& c) const noexcept { return c.hash(); }
};

struct FlamegraphCallstacks {
  boost::unordered_flat_map<Callstack, uint64_t, CallstackHasher> data;  // iterated in map order
  HashingFunctionLocations functions;                                   // a cheap shared copy
  std::shared_ptr<const CallstackCleanup> cleaner;
};

}  // namespace kelvorine
