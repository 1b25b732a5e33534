/*
 * Turns a call stack into its folded text line, and a thread status into the label written after
 * its stack.
 */
#include "core/callstack_labels.hpp"

#include "flamegraph/flamegraph.hpp"
#include "render/status_labels.hpp"

namespace kelvorine {

std::string callstack_text(const Callstack& callstack, bool to_be_post_processed, const CallstackLabels& labels) {
  return as_string(labels.cleaner.cleanup(callstack), to_be_post_processed, labels.reader, labels.source_lines, ";");
}

std::string_view status_label(ThreadStatus status) {
  switch (status) {
    case ThreadStatus::Running: return STATUS_RUNNING;
    case ThreadStatus::Waiting: return STATUS_WAITING;
    case ThreadStatus::Uninterruptible: return STATUS_UNINTERRUPTIBLE;
    // Other, and any value outside the named cases, falls through to STATUS_OTHER.
    case ThreadStatus::Other: break;
  }
  return STATUS_OTHER;
}

}  // namespace kelvorine
