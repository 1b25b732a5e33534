/*
 * Writes a job's whole report into the sink. The memory files come first, then the performance
 * files, then the two export files, and last index.html, built from host and job facts. A
 * TrackerCallstackCleanup, a function-location reader and one export builder are shared by the
 * memory and performance steps. The summary of hot call sites is gathered into the page's values
 * and copied to the caller.
 */
#include "report_writer/report_writer.hpp"

#include <unistd.h>

#include <memory>
#include <utility>

#include "core/sampling_schedule.hpp"
#include "core/profile_export_builder.hpp"
#include "memtrack/tracker_callstack_cleanup.hpp"
#include "python/function_locations_to_reader.hpp"
#include "python/python_version.hpp"
#include "python/source_line.hpp"
#include "report/profile_exports.hpp"
#include "report/report_page.hpp"
#include "report/system_facts.hpp"
#include "report_writer/memory_graph_files.hpp"
#include "report_writer/performance_profile_files.hpp"

namespace kelvorine {

namespace {

// profile.speedscope.json and profile.pb.gz; an export that cannot be made or added is left out.
void write_exports(const ProfileExport& profile, const std::string& job_id, Archiver& sink) {
  (void)sink.add_file(std::string(SPEEDSCOPE_FILE_NAME), to_speedscope_json(profile, "Kelvorine job " + job_id));
  // The speedscope add result is ignored. pprof is added only when its conversion succeeds.
  if (Result<std::string> pprof = to_pprof_gz(profile); pprof)
    (void)sink.add_file(std::string(PPROF_FILE_NAME), pprof.value());
}

}  // namespace

Status write_report(TrackerState& tracker_state, PerformanceTracker& performance_tracker, Archiver& sink,
                    const std::string& job_id, std::chrono::system_clock::time_point job_started,
                    HotCallSites& hot_call_sites) {
  ReportTemplate values;
  values.job_finished = format_rfc3339_utc(std::chrono::system_clock::now());
  AllocationTracker& tracker = tracker_state.tracker;
  // Runs before any file is built, so the peak-memory files see a peak that counts the tracker's
  // current state.
  tracker.check_if_new_peak();
  const auto cleaner =
      std::make_shared<TrackerCallstackCleanup>(tracker_state.linetables, tracker_state.magic_function_ids);
  // The summary is filled in the page's own values and copied to the caller's `hot_call_sites`
  // only once everything before index.html has succeeded.
  HotCallSites& hot = values.hot_call_sites;
  hot.sample_interval_ms = SAMPLING_INTERVAL_MS;
  const FunctionLocationsReader reader = to_reader(tracker.functions());
  ProfileExportBuilder exports(reader, *cleaner);
  // A memory failure returns before the sampler's profile is taken, so the performance files are
  // never written.
  if (Status s = write_memory_files(tracker, cleaner, sink, hot, exports); !s) return s;

  const PythonSourceLines python_sources;
  const CachingSourceLines sources(python_sources);
  const int64_t started_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(job_started.time_since_epoch()).count();
  auto elements = write_performance_profile(performance_tracker, sink, CallstackLabels{reader, *cleaner, sources},
                                            exports, started_ns, hot);
  if (!elements) return elements.error();
  // Both earlier steps have fed `exports` by now. Export failures do not fail the report.
  write_exports(exports.profile(), job_id, sink);

  values.job_id = job_id;
  values.job_started = format_rfc3339_utc(job_started);
  values.command = process_command_line();
  values.hostname = host_name();
  values.python_version = PYTHON_VERSION();
  values.os = os_description();
  values.available_cpus = available_cpus();
  values.timeline_elements = std::move(elements).value();
  // Set before index.html is added, so the caller gets the summary even if that last add fails.
  hot_call_sites = hot;
  return sink.add_file("index.html", render_report_page(values));
}

}  // namespace kelvorine
