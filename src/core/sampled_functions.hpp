// The functions that appear in sampled call stacks. The runtime flamegraph and the timelines name
// them in the report, so the memory state thread keeps their names and line tables even after
// their code objects are gone. Written by the sampling thread when it counts a call stack for the
// first time, read by the state thread when it drops the names of released functions.
#pragma once

#include <mutex>

#include <boost/unordered/unordered_flat_set.hpp>

#include "callstack/callstack.hpp"
#include "core/process_lazy.hpp"

namespace kelvorine {

class SampledFunctions {
 public:
  void add(const Callstack& callstack);
  bool contains(FunctionId id);
  size_t size();

 private:
  std::mutex mutex_;
  boost::unordered_flat_set<FunctionId> ids_;  // guarded by mutex_
};

// Created empty on first use; grows with the distinct functions sampled in the process (at most
// one new call stack per thread and tick).
extern constinit ProcessLazy<SampledFunctions> SAMPLED_FUNCTIONS;

}  // namespace kelvorine
