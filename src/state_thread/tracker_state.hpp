// Everything the memory state thread owns: the allocation tracker and what it needs to turn
// call stacks into reports (line tables, marker functions, fingerprints).
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "core/tracking_command.hpp"
#include "memtrack/allocation_tracker.hpp"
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

  // Applies one command: records and registrations, a reset, a question about the memory in use
  // (answered on its reply channel) and a dump (the end of a job: its report is written).
  void apply(TrackingCommandEnum& command);
};

}  // namespace kelvorine
