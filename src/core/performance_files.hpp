// The performance files of a job's report: the runtime flamegraph (normal, reversed, and its folded
// text performance.prof), the time axis, one timeline flame chart per Python thread and one chart
// (SVG and JSON) per native library whose threads were seen. Returns the timeline section's
// entries for the page.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive/archiver.hpp"
#include "base/error.hpp"
#include "callstack/callstack_cleanup.hpp"
#include "callstack/function_locations_reader.hpp"
#include "callstack/source_lines.hpp"
#include "report/timeline_html_element.hpp"
#include "timeline/job_samples.hpp"
#include "timeline/runtime_callstack_counts.hpp"
#include "timeline/thread_labels.hpp"

namespace kelvorine {

// The single folded line of the runtime files when nothing was sampled.
inline constexpr std::string_view NO_RUNTIME_DATA_LINE = "No runtime data available, perhaps the job was too short-lived 1";

// How labels are made: the function names and files, the cleaner of the memory tracker, and the
// source of source lines (asked once per distinct line).
struct CallstackLabels {
  const FunctionLocationsReader& reader;
  const CallstackCleanup& cleaner;
  const SourceLineProvider& source_lines;
};

// The label of a thread status at the end of each stack ("➤ CPU ➤", ...).
std::string_view status_label(ThreadStatus status);

// The folded lines of the runtime flamegraph: the useful (call stack, status) counts, largest
// first; the single "No runtime data" line when there are none.
std::vector<std::string> runtime_flamegraph_lines(const RuntimeCallstackCounts& counts, bool to_be_post_processed,
                                                  const CallstackLabels& labels);

// performance.prof (its failure is the error), performance.svg and performance-reversed.svg
// (failures to add them are ignored).
Status dump_flamegraphs(const RuntimeCallstackCounts& counts, Archiver& sink, const CallstackLabels& labels);

// The render input of one thread's timeline: one line per slice, newest first, each the slice's
// length in ms.
std::vector<std::string> thread_timeline_lines(const std::vector<CallstackWithStatus>& slices,
                                               uint32_t intervals_per_entry, const CallstackLabels& labels);

// performance/thread-N.svg per thread and performance/nativethreads-N.svg / .json per library
// that showed threads; the page's entries grouped by process, each thread's entry and each
// process's heading with what `thread_labels` knows of them (ids, names, program).
Result<std::vector<TimelineHTMLElement>> dump_timelines(
    const Timeline<ThreadKey, CallstackWithStatus>& thread_timelines,
    const Timeline<NativeThreadsKey, StatusCounts>& native_thread_timelines, Archiver& sink,
    const CallstackLabels& labels, const ThreadLabels& thread_labels = ThreadLabels{});

// The page's heading of one thread timeline: "Thread <pthread id> timeline", then the names and
// the kernel tid that are known.
std::string thread_timeline_title(ThreadId thread, const ThreadLabel* label);

// Everything above in order, with the time axis (performance/timeline_axis.svg) between the
// flamegraphs and the timelines.
Result<std::vector<TimelineHTMLElement>> write_performance_files(
    const RuntimeCallstackCounts& counts, const Timeline<ThreadKey, CallstackWithStatus>& thread_timelines,
    const Timeline<NativeThreadsKey, StatusCounts>& native_thread_timelines, uint64_t elapsed_ms, Archiver& sink,
    const CallstackLabels& labels, const ThreadLabels& thread_labels = ThreadLabels{});

}  // namespace kelvorine
