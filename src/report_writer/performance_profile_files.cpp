/*
 * Takes the sampler's profile and writes the performance files from it while the sampler visits
 * its runtime call-stack counts. The thread labels are first refreshed with current Python thread
 * names. The same counts, the thread timelines and the times are handed to the export builder.
 */
#include "report_writer/performance_profile_files.hpp"

#include <unistd.h>

#include <optional>
#include <utility>

#include "core/performance_files.hpp"
#include "core/thread_state.hpp"
#include "python/thread_names.hpp"

namespace kelvorine {

Result<std::vector<TimelineHTMLElement>> write_performance_profile(PerformanceTracker& performance_tracker,
                                                                   Archiver& sink, const CallstackLabels& labels,
                                                                   ProfileExportBuilder& exports, int64_t job_started_ns,
                                                                   HotCallSites& hot) {
  NoTracking guard;
  PerformanceProfile profile = performance_tracker.take_profile();
  // The process uid passed here is the pid narrowed to 32 bits.
  refresh_thread_labels(profile.thread_labels, static_cast<uint32_t>(getpid()));
  // Filled only inside the callback below. The final return dereferences it, so it relies on the
  // visitor having called the callback.
  std::optional<Result<std::vector<TimelineHTMLElement>>> elements;
  performance_tracker.visit_runtime_callstack_counts([&](const RuntimeCallstackCounts& counts) {
    exports.add_runtime_counts(counts);
    std::vector<std::string> runtime_lines;
    elements.emplace(write_performance_files(counts, profile.thread_timelines, profile.native_thread_timelines,
                                             profile.elapsed_ms, sink, labels, profile.thread_labels, &runtime_lines));
    // The summary reads the lines of performance.prof (none when nothing was sampled).
    if (counts.size() > 0) add_runtime_lines(hot, runtime_lines);
  });
  // Done after the visit, so the callback above cannot see these timelines in the builder.
  exports.add_thread_timelines(profile.thread_timelines);
  exports.set_times(profile.elapsed_ms, job_started_ns);
  return std::move(*elements);
}

}  // namespace kelvorine
