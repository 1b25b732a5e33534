/*
 * Turns each counted call stack into one folded-stack line, frames then a space and the amount,
 * for the renderer, with one source-line cache shared by all stacks.
 */
#include "flamegraph/flamegraph.hpp"

namespace kelvorine {

std::vector<std::string> to_lines(const FlamegraphCallstacks& stacks, bool to_be_post_processed,
                                  const FunctionLocationsReader& reader, const SourceLineProvider& source_lines) {
  const CachingSourceLines cached(source_lines);
  std::vector<std::string> lines;
  lines.reserve(stacks.data.size());
  for (const auto& [callstack, amount] : stacks.data) {
    // Without a cleaner, a stack made from the calls alone is labelled; frames are joined by ";",
    // the renderer's frame separator.
    std::string line = as_string(stacks.cleaner ? stacks.cleaner->cleanup(callstack) : Callstack(callstack.calls),
                                 to_be_post_processed, reader, cached, ";");
    line += ' ';
    line += std::to_string(amount);
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace kelvorine
