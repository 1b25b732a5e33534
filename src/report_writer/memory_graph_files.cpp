/*
 * Renders the peak-memory flamegraphs and their folded text from the tracker's combined call
 * stacks and adds them to the sink. The same stacks also go to the export builder, and only the
 * plain lines, not the graph lines, feed the summary's memory call sites.
 */
#include "report_writer/memory_graph_files.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "flamegraph/flamegraph.hpp"
#include "python/function_locations_to_reader.hpp"
#include "python/source_line.hpp"
#include "report/memory_files.hpp"

namespace kelvorine {

Status write_memory_files(AllocationTracker& tracker, const std::shared_ptr<const CallstackCleanup>& cleaner,
                          Archiver& sink, HotCallSites& hot, ProfileExportBuilder& exports) {
  const std::string title = peak_memory_title(tracker.peak_allocated_bytes());
  const FlamegraphCallstacks stacks = tracker.combine_callstacks(true, cleaner);
  exports.add_peak_memory(stacks);
  const FunctionLocationsReader reader = to_reader(tracker.functions());
  const PythonSourceLines python_sources;
  const CachingSourceLines sources(python_sources);
  std::vector<std::string> graph_lines, plain_lines;
  // With no stacks, both line sets hold only the no-data line, so all three files are still
  // written and `hot` is left untouched.
  if (stacks.data.empty()) {
    graph_lines.emplace_back(NO_MEMORY_DATA_LINE);
    plain_lines.emplace_back(NO_MEMORY_DATA_LINE);
  } else {
    graph_lines = to_lines(stacks, true, reader, sources);
    plain_lines = to_lines(stacks, false, reader, sources);
    add_memory_lines(hot, plain_lines);
  }
  // The normal graph goes first, then the reversed one. A render or add failure returns at once,
  // and a file already added stays in the sink.
  for (bool reversed : {false, true}) {
    Result<std::string> svg = get_flamegraph(graph_lines, reversed, title, GRAPH_SUBTITLE, "MiB", true);
    if (!svg) return svg.error();
    if (Status added = sink.add_file(reversed ? "peak-memory-reversed.svg" : "peak-memory.svg", svg.value()); !added)
      return added;
  }
  return sink.add_file("peak-memory.prof", fmt::to_string(fmt::join(plain_lines, "\n")));
}

}  // namespace kelvorine
