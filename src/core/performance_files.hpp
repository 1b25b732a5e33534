// The performance files of a job's report, in order: the runtime flamegraphs
// (runtime_graph_files), the time axis and the thread timelines (timeline_files), the
// native-thread charts (native_thread_chart_files). Returns the timeline section's entries for the
// page.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/archiver.hpp"
#include "base/error.hpp"
#include "core/callstack_labels.hpp"
#include "core/native_thread_chart_files.hpp"
#include "core/runtime_graph_files.hpp"
#include "core/timeline_files.hpp"
#include "report/timeline_html_element.hpp"
#include "timeline/job_samples.hpp"
#include "timeline/runtime_callstack_counts.hpp"

namespace kelvorine {

// The thread timelines, then the native-thread charts; the page's entries grouped by process.
Result<std::vector<TimelineHTMLElement>> dump_timelines(
    const Timeline<ThreadKey, CallstackWithStatus>& thread_timelines,
    const Timeline<NativeThreadsKey, StatusCounts>& native_thread_timelines, Archiver& sink,
    const CallstackLabels& labels, const ThreadLabels& thread_labels = ThreadLabels{});

// Everything above in order, with the time axis between the flamegraphs and the timelines; the
// lines of performance.prof also go to `runtime_lines`, when given.
Result<std::vector<TimelineHTMLElement>> write_performance_files(
    const RuntimeCallstackCounts& counts, const Timeline<ThreadKey, CallstackWithStatus>& thread_timelines,
    const Timeline<NativeThreadsKey, StatusCounts>& native_thread_timelines, uint64_t elapsed_ms, Archiver& sink,
    const CallstackLabels& labels, const ThreadLabels& thread_labels = ThreadLabels{},
    std::vector<std::string>* runtime_lines = nullptr);

}  // namespace kelvorine
