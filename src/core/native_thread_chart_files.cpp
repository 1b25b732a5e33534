/*
 * Turns each (process, native library) status-count timeline into an SVG chart and a JSON file
 * added to the archive, and records each chart in elements under its process. Files are numbered
 * by position among the timeline's entries, so a library that yields no chart still uses up its
 * number. The first failure from chart generation or from the archive stops the loop and is
 * returned.
 */
#include "core/native_thread_chart_files.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "report/native_thread_timeline.hpp"

namespace kelvorine {

Status dump_native_thread_charts(const Timeline<NativeThreadsKey, StatusCounts>& native_thread_timelines,
                                 Archiver& sink, const FunctionLocationsReader& reader,
                                 TimelineElementsByProcess& elements) {
  size_t n = 0;
  std::vector<StatusCountsSlice> slices;
  for (const auto& [key, records] : native_thread_timelines.entries) {
    ++n;  // also for a library that is skipped below
    slices.clear();
    for (const StatusCounts& record : records) slices.push_back(record.counts);
    const std::string_view library = reader.get_function_and_filename_and_display_filename(key.second).display_filename;
    auto chart = NativeThreadStatusCountTimeline::from_slices(slices, library);
    if (!chart) continue;  // no thread of this library in any status
    Result<std::string> svg = chart->to_svg();
    if (!svg) return Error("Failed to generate native threadstatus count SVG", svg.error());
    // Example: the third entry gives performance/nativethreads-3.svg and nativethreads-3.json,
    // even when the second entry was skipped.
    const std::string stem = "performance/nativethreads-" + std::to_string(n);
    if (Status added = sink.add_file(stem + ".svg", svg.value()); !added) return added.error();
    Result<std::string> json = chart->to_json();
    if (!json) return Error("Failed to generate native threadstatus count JSON", json.error());
    if (Status added = sink.add_file(stem + ".json", json.value()); !added) return added.error();
    elements.add(key.first, NativeThreadsTimeline{chart->title(), stem + ".svg"});
  }
  return ok_status();
}

}  // namespace kelvorine
