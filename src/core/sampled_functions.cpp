/*
 * Holds a mutex-guarded set of function ids: add inserts each function of a call stack, repeats
 * are ignored, and contains and size read under the same lock.
 */
#include "core/sampled_functions.hpp"

namespace kelvorine {

constinit ProcessLazy<SampledFunctions> SAMPLED_FUNCTIONS;

void SampledFunctions::add(const Callstack& callstack) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const CallSiteId& call : callstack.calls) ids_.insert(call.function);
}

bool SampledFunctions::contains(FunctionId id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return ids_.contains(id);
}

size_t SampledFunctions::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ids_.size();
}

}  // namespace kelvorine
