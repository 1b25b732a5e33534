// The timeline files of a job's report: the time axis (performance/timeline_axis.svg) and one
// flame chart per Python thread (performance/thread-N.svg).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/archiver.hpp"
#include "base/error.hpp"
#include "core/callstack_labels.hpp"
#include "report/timeline_html_element.hpp"
#include "timeline/job_samples.hpp"
#include "timeline/thread_labels.hpp"

namespace kelvorine {

// performance/timeline_axis.svg for a job of `elapsed_ms`.
Status dump_timeline_axis_file(uint64_t elapsed_ms, Archiver& sink);

// The render input of one thread's timeline: one line per slice, newest first, each the slice's
// length in ms.
std::vector<std::string> thread_timeline_lines(const std::vector<CallstackWithStatus>& slices,
                                               uint32_t intervals_per_entry, const CallstackLabels& labels);

// The page's heading of one thread timeline: "Thread <pthread id> timeline", then the names and
// the kernel tid that are known.
std::string thread_timeline_title(ThreadId thread, const ThreadLabel* label);

// performance/thread-N.svg per thread, each with its entry in `elements` under its process, and
// each entry and process heading with what `thread_labels` knows of them (ids, names, program).
Status dump_thread_timelines(const Timeline<ThreadKey, CallstackWithStatus>& thread_timelines, Archiver& sink,
                             const CallstackLabels& labels, TimelineElementsByProcess& elements,
                             const ThreadLabels& thread_labels);

}  // namespace kelvorine
