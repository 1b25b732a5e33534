// Call stacks with amounts (bytes or samples), ready to become folded flamegraph lines.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "memtrack/callstack.hpp"
#include "memtrack/callstack_cleanup.hpp"
#include "memtrack/function_locations.hpp"
#include "memtrack/function_locations_reader.hpp"
#include "memtrack/source_lines.hpp"

namespace kelvorine {

struct CallstackHasher {
  size_t operator()(const Callstack& c) const noexcept { return c.hash(); }
};

struct FlamegraphCallstacks {
  boost::unordered_flat_map<Callstack, uint64_t, CallstackHasher> data;  // iterated in map order
  HashingFunctionLocations functions;                                   // a cheap shared copy
  std::shared_ptr<const CallstackCleanup> cleaner;

  // One folded line per entry of `data`, in map order: the stack cleaned by `cleaner` (used as it
  // is when there is none), labelled through `reader`, then one space and the amount. The reader
  // (made from `functions` by the extension, which can ask the interpreter for notebook names)
  // and the source lines (asked once per distinct line) come from the caller, so this library
  // stays free of the interpreter.
  std::vector<std::string> to_lines(bool to_be_post_processed, const FunctionLocationsReader& reader,
                                    const SourceLineProvider& source_lines) const;
};

}  // namespace kelvorine
