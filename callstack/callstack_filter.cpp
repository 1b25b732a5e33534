#include "callstack/callstack_filter.hpp"

namespace kelvorine {

// The tracker's instantiation, compiled once.
template std::vector<std::pair<CallstackId, uint64_t>> filter_to_useful_callstacks<CallstackId>(
    std::vector<std::pair<CallstackId, uint64_t>>, uint64_t);

}  // namespace kelvorine
