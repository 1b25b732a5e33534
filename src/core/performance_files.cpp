/*
 * Writes a job's performance files into the archiver in a fixed order: flamegraphs, time axis,
 * thread timelines, then native-thread charts. It stops at the first failing step and, on success,
 * returns the timeline section's page entries.
 */
#include "core/performance_files.hpp"

#include <utility>

namespace kelvorine {

Result<std::vector<TimelineHTMLElement>> dump_timelines(
    const Timeline<ThreadKey, CallstackWithStatus>& thread_timelines,
    const Timeline<NativeThreadsKey, StatusCounts>& native_thread_timelines, Archiver& sink,
    const CallstackLabels& labels, const ThreadLabels& thread_labels) {
  TimelineElementsByProcess elements;
  // A failing dump returns its error without added context; write_performance_files wraps it.
  if (Status s = dump_thread_timelines(thread_timelines, sink, labels, elements, thread_labels); !s) return s.error();
  if (Status s = dump_native_thread_charts(native_thread_timelines, sink, labels.reader, elements); !s)
    return s.error();
  return std::move(elements).take_in_order();
}

Result<std::vector<TimelineHTMLElement>> write_performance_files(
    const RuntimeCallstackCounts& counts, const Timeline<ThreadKey, CallstackWithStatus>& thread_timelines,
    const Timeline<NativeThreadsKey, StatusCounts>& native_thread_timelines, uint64_t elapsed_ms, Archiver& sink,
    const CallstackLabels& labels, const ThreadLabels& thread_labels, std::vector<std::string>* runtime_lines) {
  // Each step's error gains context naming that step, and the later steps are not run.
  if (Status s = dump_flamegraphs(counts, sink, labels, runtime_lines); !s) return s.error().context("Failed to dump flamegraphs");
  if (Status s = dump_timeline_axis_file(elapsed_ms, sink); !s)
    return s.error().context("Failed to dump timeline axis");
  // The result is returned whole, so on success the entries pass through unchanged.
  auto elements = dump_timelines(thread_timelines, native_thread_timelines, sink, labels, thread_labels);
  if (!elements) return elements.error().context("Failed to dump timelines");
  return elements;
}

}  // namespace kelvorine
