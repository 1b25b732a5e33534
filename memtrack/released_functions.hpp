// Which registered functions still have code objects, and which of the others may lose their
// names and line tables. A program that keeps compiling functions (exec, dataclasses, namedtuple,
// template engines) registers each one once; without this, their names would pile up for the
// life of the process.
//
// Every registration of a code object counts one up, every release (its deallocation) one down.
// A function whose count reaches 0 becomes a candidate; candidates are handed out in rounds, and
// only one round after they became candidates, so that a call stack sampled just before a code
// object died has had time to be noted as needing its function. The caller drops a handed-out
// function unless something it keeps still names it (a call stack, a sample, a marker).
//
// Owned by the memory state thread, like the tracker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "callstack/callstack.hpp"

namespace kelvorine {

class ReleasedFunctions {
 public:
  // Candidates wait until there are at least this many, or half as many as the functions known.
  static constexpr size_t MIN_ROUND = 4096;

  void registered(FunctionId id);
  // A release without a registration (it cannot happen between processes of one build) is ignored.
  void released(FunctionId id);

  // True when enough candidates have gathered for a round, with `known` functions registered.
  bool round_due(size_t known) const;

  // The candidates of the previous round that still have no code object; this round's candidates
  // wait for the next one.
  std::vector<FunctionId> take_round();

  // Functions with code objects, and candidates waiting.
  size_t live() const { return live_.size(); }
  size_t waiting() const { return older_.size() + newer_.size(); }

 private:
  boost::unordered_flat_map<FunctionId, uint64_t> live_;  // id -> live code objects (> 0)
  std::vector<FunctionId> older_;                         // candidates of the previous round
  std::vector<FunctionId> newer_;                         // candidates since then
};

}  // namespace kelvorine
