// Everything the memory state thread owns: the allocation tracker and what it needs to turn
// call stacks into reports (line tables, marker functions, fingerprints).
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "core/tracking_command.hpp"
#include "memtrack/allocation_tracker.hpp"
#include "memtrack/released_functions.hpp"
#include "callstack/fingerprint.hpp"
#include "callstack/linetable.hpp"

namespace kelvorine {

// Name of the companion package's marker function: call stacks are cut at it.
inline constexpr std::string_view MAGIC_FUNCTION_NAME = "__magic_kelvorine_profile";

using FingerprintToCallstackId = boost::unordered_flat_map<CallstackFingerprint, CallstackId>;

struct TrackerState {
  boost::unordered_flat_map<FunctionId, Linetable> linetables;
  boost::unordered_flat_set<FunctionId> magic_function_ids;
  FingerprintToCallstackId fingerprint_to_callstack_id;
  AllocationTracker tracker;
  // Code objects per function, and the functions whose code objects are all gone.
  ReleasedFunctions released_functions;

  // Applies one command: records and registrations, a reset, a question about the memory in use
  // (answered on its reply channel) and a dump (the end of a job: its report is written).
  void apply(TrackingCommandEnum& command);

  // Drops the names and line tables of released functions that no call stack holding bytes now or
  // at the peak, no sample and no marker names. Returns how many were dropped. (A call stack
  // without bytes needs no names: bytes can only come back to it from a running code object of
  // each of its functions, whose registration brings the names back first.)
  size_t drop_released_functions();
};

}  // namespace kelvorine
