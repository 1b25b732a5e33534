/*
 * Folds each process snapshot into the label tables; ids always take the latest snapshot's values,
 * while names and programs change only when a snapshot reports one.
 */
#include "timeline/thread_labels.hpp"

namespace kelvorine {

namespace {
void keep_known(std::string& kept, const std::string& seen) {
  // An empty string means unknown here, so an earlier name survives.
  if (!seen.empty() && kept != seen) kept = seen;
}
}  // namespace

void ThreadLabels::add(const ProcessPerformanceSample& sample) {
  for (const ThreadCallstack& entry : sample.callstacks) {
    ThreadLabel& label = threads[ThreadKey{sample.process_uid, entry.serial}];
    label.thread = entry.thread;
    label.kernel_tid = entry.kernel_tid;
    keep_known(label.native_name, entry.native_name);
    keep_known(label.python_name, entry.python_name);
  }
  if (!sample.program.empty()) keep_known(programs[sample.process_uid], sample.program);
}

}  // namespace kelvorine
