/*
 * Gives ids by inserting with next_id_ as the candidate value, and builds the reverse map from
 * pointers to the map's own keys.
 */
#include "callstack/callstack_interner.hpp"

namespace kelvorine {

std::pair<CallstackId, bool> CallstackInterner::intern(const Callstack& callstack) {
  auto [it, inserted] = callstack_to_id_.try_emplace(callstack, next_id_);
  if (!inserted) return {static_cast<CallstackId>(it->second), false};
  // next_id_ advances only on insertion, so ids stay dense: the third distinct stack gets 2.
  return {next_id_++, true};
}

SeededHashMap<CallstackId, const Callstack*> CallstackInterner::get_reverse_map() const {
  auto reverse = new_hashmap<CallstackId, const Callstack*>();
  reverse.reserve(callstack_to_id_.size());
  for (const auto& [callstack, id] : callstack_to_id_) {
    reverse.emplace(static_cast<CallstackId>(id), &callstack);
  }
  return reverse;
}

}  // namespace kelvorine
