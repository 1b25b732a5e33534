// The runtime flamegraph files of a job's report: performance.svg, performance-reversed.svg and
// their folded text, performance.prof.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/archiver.hpp"
#include "base/error.hpp"
#include "core/callstack_labels.hpp"
#include "timeline/runtime_callstack_counts.hpp"

namespace kelvorine {

// The single folded line of the runtime files when nothing was sampled.
inline constexpr std::string_view NO_RUNTIME_DATA_LINE = "No runtime data available, perhaps the job was too short-lived 1";

// The (call stack, status) counts worth showing, largest first (filter_to_useful_callstacks).
std::vector<std::pair<const CallstackStatus*, uint64_t>> useful_runtime_counts(const RuntimeCallstackCounts& counts);

// The folded lines of the runtime flamegraph: the useful (call stack, status) counts, largest
// first; the single "No runtime data" line when there are none.
std::vector<std::string> runtime_flamegraph_lines(const RuntimeCallstackCounts& counts, bool to_be_post_processed,
                                                  const CallstackLabels& labels);

// performance.prof (its failure is the error), performance.svg and performance-reversed.svg
// (failures to add them are ignored). The lines of performance.prof go to `plain_lines` as well,
// when given (the report's summary reads them).
Status dump_flamegraphs(const RuntimeCallstackCounts& counts, Archiver& sink, const CallstackLabels& labels,
                        std::vector<std::string>* plain_lines = nullptr);

}  // namespace kelvorine
