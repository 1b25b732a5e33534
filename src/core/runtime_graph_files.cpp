/*
 * Builds the runtime flamegraph's folded lines and writes them, with two SVGs, into the report.
 * useful_runtime_counts totals all counts and lets filter_to_useful_callstacks choose which to
 * show. runtime_flamegraph_lines renders each chosen count as one line. dump_flamegraphs writes
 * the plain lines to performance.prof and draws both graphs from the post-processed lines.
 */
#include "core/runtime_graph_files.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "callstack/callstack_filter.hpp"
#include "flamegraph/flamegraph.hpp"
#include "report/memory_files.hpp"

namespace kelvorine {

std::vector<std::pair<const CallstackStatus*, uint64_t>> useful_runtime_counts(const RuntimeCallstackCounts& counts) {
  std::vector<std::pair<const CallstackStatus*, uint64_t>> entries;
  entries.reserve(counts.size());
  uint64_t total = 0;
  for (const auto& [key, count] : counts.map()) {
    // The pointers point into the keys of `counts`, so they last only while `counts` is unchanged.
    entries.emplace_back(&key, count);
    // The total saturates at the largest uint64_t instead of wrapping.
    total = __builtin_add_overflow(total, count, &total) ? std::numeric_limits<uint64_t>::max() : total;
  }
  return filter_to_useful_callstacks(std::move(entries), total);
}

std::vector<std::string> runtime_flamegraph_lines(const RuntimeCallstackCounts& counts, bool to_be_post_processed,
                                                  const CallstackLabels& labels) {
  // The placeholder is used only when `counts` is empty. If the filter drops every entry, the
  // result is no lines.
  if (counts.size() == 0) return {std::string(NO_RUNTIME_DATA_LINE)};
  std::vector<std::string> lines;
  for (const auto& [key, count] : useful_runtime_counts(counts)) {
    // A stack with count 12 becomes its text, ';', its status label, a space and 12.
    std::string line = callstack_text(*key->callstack, to_be_post_processed, labels);
    line += ';';
    line += status_label(key->status);
    line += ' ';
    line += std::to_string(count);
    lines.push_back(std::move(line));
  }
  return lines;
}

Status dump_flamegraphs(const RuntimeCallstackCounts& counts, Archiver& sink, const CallstackLabels& labels,
                        std::vector<std::string>* plain_lines) {
  std::vector<std::string> plain = runtime_flamegraph_lines(counts, false, labels);
  Status added = sink.add_file("performance.prof", fmt::to_string(fmt::join(plain, "\n")));
  // The lines are handed over before the add result is checked, so the caller gets them even when
  // performance.prof could not be added.
  if (plain_lines != nullptr) *plain_lines = std::move(plain);
  if (!added) return added;
  // The graphs use the post-processed text, not the lines written to performance.prof.
  const std::vector<std::string> lines = runtime_flamegraph_lines(counts, true, labels);
  for (bool reversed : {false, true}) {
    // A failed render returns its error. The normal graph is drawn first, so an error on the
    // reversed graph can leave the normal one added.
    Result<std::string> svg = get_flamegraph(lines, reversed, "Runtime flamegraph", GRAPH_SUBTITLE, "samples", true);
    if (!svg) return svg.error();
    // A graph that cannot be added is left out; the report goes on.
    (void)sink.add_file(reversed ? "performance-reversed.svg" : "performance.svg", svg.value());
  }
  return ok_status();
}

}  // namespace kelvorine
