/*
 * Builds the tracker's cleaned copy of a stack. Frames before the first frame (in stored order)
 * whose function is a marker are dropped. Each position still held as a byte offset is resolved to
 * a line through that function's line table.
 */
#include "memtrack/tracker_callstack_cleanup.hpp"

#include <algorithm>

namespace kelvorine {

Callstack TrackerCallstackCleanup::cleanup(const Callstack& callstack) const {
  auto begin = callstack.calls.begin();
  if (!magic_function_ids_.empty()) {
    auto marker = std::find_if(callstack.calls.begin(), callstack.calls.end(),
                               [&](const CallSiteId& c) { return magic_function_ids_.contains(c.function); });
    if (marker != callstack.calls.end()) begin = marker;
  }
  Callstack cleaned;
  cleaned.calls.reserve(static_cast<size_t>(callstack.calls.end() - begin));
  for (auto it = begin; it != callstack.calls.end(); ++it) {
    CallSiteId call = *it;
    if (!call.line_number.is_line_number()) {
      // A missing table, no line, or a negative line all become 0, so every frame ends up with a
      // valid line number.
      int32_t line = 0;
      if (auto table = linetables_.find(call.function); table != linetables_.end()) {
        line = table->second.get_line_number(call.line_number.offset()).value_or(0);
      }
      call.line_number = LineNumberInfo::line_number(static_cast<uint32_t>(std::max(line, 0)));
    }
    cleaned.calls.push_back(call);
  }
  return cleaned;
}

}  // namespace kelvorine
