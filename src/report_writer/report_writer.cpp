#include "report_writer/report_writer.hpp"

#include <unistd.h>

#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/performance_files.hpp"
#include "core/thread_state.hpp"
#include "flamegraph/flamegraph.hpp"
#include "python/python_version.hpp"
#include "memtrack/tracker_callstack_cleanup.hpp"
#include "python/function_locations_to_reader.hpp"
#include "python/source_line.hpp"
#include "python/thread_names.hpp"
#include "report/memory_files.hpp"
#include "report/report_page.hpp"
#include "report/system_facts.hpp"

namespace kelvorine {

namespace {

// peak-memory.svg, peak-memory-reversed.svg and peak-memory.prof.
Status write_memory_files(AllocationTracker& tracker, const std::shared_ptr<const CallstackCleanup>& cleaner,
                          Archiver& sink) {
  const std::string title = peak_memory_title(tracker.peak_allocated_bytes());
  const FlamegraphCallstacks stacks = tracker.combine_callstacks(true, cleaner);
  const FunctionLocationsReader reader = to_reader(tracker.functions());
  const PythonSourceLines python_sources;
  const CachingSourceLines sources(python_sources);
  std::vector<std::string> graph_lines, plain_lines;
  if (stacks.data.empty()) {
    graph_lines.emplace_back(NO_MEMORY_DATA_LINE);
    plain_lines.emplace_back(NO_MEMORY_DATA_LINE);
  } else {
    graph_lines = to_lines(stacks, true, reader, sources);
    plain_lines = to_lines(stacks, false, reader, sources);
  }
  for (bool reversed : {false, true}) {
    Result<std::string> svg = get_flamegraph(graph_lines, reversed, title, GRAPH_SUBTITLE, "MiB", true);
    if (!svg) return svg.error();
    if (Status added = sink.add_file(reversed ? "peak-memory-reversed.svg" : "peak-memory.svg", svg.value()); !added)
      return added;
  }
  return sink.add_file("peak-memory.prof", fmt::to_string(fmt::join(plain_lines, "\n")));
}

// The performance files: the sampler hands over its timelines and, under the counts' lock, its
// runtime call-stack counts; the page's timeline entries come back.
Result<std::vector<TimelineHTMLElement>> write_performance_profile(PerformanceTracker& performance_tracker,
                                                                   Archiver& sink, const CallstackLabels& labels) {
  NoTracking guard;
  PerformanceProfile profile = performance_tracker.take_profile();
  refresh_thread_labels(profile.thread_labels, static_cast<uint32_t>(getpid()));
  std::optional<Result<std::vector<TimelineHTMLElement>>> elements;
  performance_tracker.visit_runtime_callstack_counts([&](const RuntimeCallstackCounts& counts) {
    elements.emplace(write_performance_files(counts, profile.thread_timelines, profile.native_thread_timelines,
                                             profile.elapsed_ms, sink, labels, profile.thread_labels));
  });
  return std::move(*elements);
}

}  // namespace

Status write_report(TrackerState& tracker_state, PerformanceTracker& performance_tracker, Archiver& sink,
                    const std::string& job_id, std::chrono::system_clock::time_point job_started) {
  ReportTemplate values;
  values.job_finished = format_rfc3339_utc(std::chrono::system_clock::now());
  AllocationTracker& tracker = tracker_state.tracker;
  tracker.check_if_new_peak();
  const auto cleaner =
      std::make_shared<TrackerCallstackCleanup>(tracker_state.linetables, tracker_state.magic_function_ids);
  if (Status s = write_memory_files(tracker, cleaner, sink); !s) return s;

  const FunctionLocationsReader reader = to_reader(tracker.functions());
  const PythonSourceLines python_sources;
  const CachingSourceLines sources(python_sources);
  auto elements = write_performance_profile(performance_tracker, sink, CallstackLabels{reader, *cleaner, sources});
  if (!elements) return elements.error();

  values.job_id = job_id;
  values.job_started = format_rfc3339_utc(job_started);
  values.command = process_command_line();
  values.hostname = host_name();
  values.python_version = PYTHON_VERSION();
  values.os = os_description();
  values.available_cpus = available_cpus();
  values.timeline_elements = std::move(elements).value();
  return sink.add_file("index.html", render_report_page(values));
}

}  // namespace kelvorine
