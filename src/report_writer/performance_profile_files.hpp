// The performance files of a job's report from the sampler's profile: the runtime flamegraphs,
// the time axis, the thread timelines and the native-thread charts (src/core writes each kind).
#pragma once

#include <vector>

#include "archive/archiver.hpp"
#include "base/error.hpp"
#include "core/callstack_labels.hpp"
#include "core/performance_tracker.hpp"
#include "core/profile_export_builder.hpp"
#include "report/hot_call_sites.hpp"
#include "report/timeline_html_element.hpp"

namespace kelvorine {

// The sampler hands over its timelines and, under the counts' lock, its runtime call-stack counts;
// the page's timeline entries come back. The summary's sampled call sites (`hot`) come from the
// same lines as performance.prof.
Result<std::vector<TimelineHTMLElement>> write_performance_profile(PerformanceTracker& performance_tracker,
                                                                   Archiver& sink, const CallstackLabels& labels,
                                                                   ProfileExportBuilder& exports, int64_t job_started_ns,
                                                                   HotCallSites& hot);

}  // namespace kelvorine
