// Call stacks -> small dense ids (0, 1, 2, ... in order of first sight). Every call stack is stored
// once, here; the rest of the tracker refers to it by its 32-bit id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "callstack/callstack.hpp"
#include "base/hash_seed.hpp"

namespace kelvorine {

class CallstackInterner {
 public:
  CallstackInterner() : callstack_to_id_(new_hashmap<Callstack, uint64_t>()) {}
  explicit CallstackInterner(SeededHasher hasher) : callstack_to_id_(0, hasher) {}

  // The id of an equal call stack (equality ignores the cached id), or a new one; second is true
  // when the id is new.
  std::pair<CallstackId, bool> intern(const Callstack& callstack);

  // id -> interned call stack. The pointers stay valid until the next `intern` (the map may move
  // its entries when it grows); take the map, use it, drop it.
  SeededHashMap<CallstackId, const Callstack*> get_reverse_map() const;

  // fn(const Callstack&, CallstackId) for every interned call stack, in no particular order.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    for (const auto& [callstack, id] : callstack_to_id_) fn(callstack, static_cast<CallstackId>(id));
  }

  size_t size() const { return callstack_to_id_.size(); }
  CallstackId next_id() const { return next_id_; }

 private:
  SeededHashMap<Callstack, uint64_t> callstack_to_id_;  // values always below 2^32
  CallstackId next_id_ = 0;
};

}  // namespace kelvorine
