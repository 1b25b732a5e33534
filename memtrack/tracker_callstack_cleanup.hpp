// The call-stack cleaner of the memory tracker: cuts each stack at the outermost marker function
// and turns byte offsets into line numbers with the functions' line tables.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "callstack/callstack.hpp"
#include "callstack/callstack_cleanup.hpp"
#include "callstack/linetable.hpp"

namespace kelvorine {

using LinetableMap = boost::unordered_flat_map<FunctionId, Linetable>;
using FunctionIdSet = boost::unordered_flat_set<FunctionId>;

class TrackerCallstackCleanup final : public CallstackCleanup {
 public:
  // Both maps belong to the tracker state and must outlive this cleaner (it is used during one
  // dump, on the state thread, which is the only writer of both).
  TrackerCallstackCleanup(const LinetableMap& linetables, const FunctionIdSet& magic_function_ids)
      : linetables_(linetables), magic_function_ids_(magic_function_ids) {}

  // A copy starting at the outermost marker frame (if any), with every byte offset replaced by
  // its line (0 when the function has no table or the table yields none) and no cached id.
  Callstack cleanup(const Callstack& callstack) const override;

 private:
  const LinetableMap& linetables_;
  const FunctionIdSet& magic_function_ids_;
};

}  // namespace kelvorine
