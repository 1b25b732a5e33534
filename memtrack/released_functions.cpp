#include "memtrack/released_functions.hpp"

#include <algorithm>
#include <utility>

namespace kelvorine {

void ReleasedFunctions::registered(FunctionId id) { ++live_[id]; }

void ReleasedFunctions::released(FunctionId id) {
  auto it = live_.find(id);
  if (it == live_.end()) return;
  if (--it->second != 0) return;
  live_.erase(it);
  newer_.push_back(id);
}

bool ReleasedFunctions::round_due(size_t known) const { return waiting() >= std::max(MIN_ROUND, known / 2); }

std::vector<FunctionId> ReleasedFunctions::take_round() {
  std::vector<FunctionId> round = std::exchange(older_, std::move(newer_));
  newer_.clear();
  // Registered again since (a new code object under the same id): not a candidate any more.
  std::erase_if(round, [this](FunctionId id) { return live_.contains(id); });
  return round;
}

}  // namespace kelvorine
