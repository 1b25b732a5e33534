/*
 * Turns each counted call stack into one folded flamegraph line: the cleaned stack's frame labels
 * joined by semicolons, then a space and its amount.
 */
#include "memtrack/flamegraph_callstacks.hpp"

#include "memtrack/flamegraph.hpp"

namespace kelvorine {

std::vector<std::string> FlamegraphCallstacks::to_lines(bool to_be_post_processed,
                                                        const FunctionLocationsReader& reader,
                                                        const SourceLineProvider& source_lines) const {
  // Every stack shares this one cache, so a source line that recurs across stacks is fetched only
  // once.
  const CachingSourceLines cached(source_lines);
  std::vector<std::string> lines;
  lines.reserve(data.size());
  for (const auto& [callstack, amount] : data) {
    std::string line = as_string(cleaner ? cleaner->cleanup(callstack) : Callstack(callstack.calls),
                                 to_be_post_processed, reader, cached, ";");
    line += ' ';
    line += std::to_string(amount);
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace kelvorine
