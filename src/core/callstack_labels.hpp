// How the performance files label call stacks: function names and files, the memory tracker's
// cleaner, and the source of source lines (asked once per distinct line).
#pragma once

#include <string>
#include <string_view>

#include "callstack/callstack.hpp"
#include "callstack/callstack_cleanup.hpp"
#include "callstack/function_locations_reader.hpp"
#include "callstack/source_lines.hpp"
#include "timeline/thread_status.hpp"

namespace kelvorine {

struct CallstackLabels {
  const FunctionLocationsReader& reader;
  const CallstackCleanup& cleaner;
  const SourceLineProvider& source_lines;
};

// The folded text of `callstack`, cleaned, its frames joined by ";".
std::string callstack_text(const Callstack& callstack, bool to_be_post_processed, const CallstackLabels& labels);

// The label of a thread status at the end of each stack ("➤ CPU ➤", ...).
std::string_view status_label(ThreadStatus status);

}  // namespace kelvorine
