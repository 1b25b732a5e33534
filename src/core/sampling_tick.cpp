// One sampling tick: the process snapshot becomes one time slice of each timeline and counts of
// its call stacks. Separate from the sampling thread so that it can be run and measured alone.
#include "core/performance_tracker.hpp"
#include "core/process_snapshot.hpp"
#include "core/sampled_functions.hpp"

namespace kelvorine {

std::atomic<ChildSamplesFunction> CHILD_PROCESS_SAMPLES{nullptr};

void PerformanceTrackerInner::add_process_callstack_samples(
    performance::ProcessUid process_uid, std::vector<ThreadCallstack> callstacks,
    std::vector<std::pair<ThreadKey, CallstackWithStatus>>& thread_slice) {
  std::lock_guard<std::mutex> lock(counts_mutex);
  for (ThreadCallstack& entry : callstacks) {
    const size_t known = runtime_callstack_counts.size();
    std::shared_ptr<const Callstack> shared = runtime_callstack_counts.add(std::move(entry.callstack), entry.status);
    // A call stack counted for the first time: the report will name its functions.
    if (runtime_callstack_counts.size() != known) SAMPLED_FUNCTIONS->add(*shared);
    thread_slice.emplace_back(ThreadKey{process_uid, entry.serial},
                              CallstackWithStatus::sampled(entry.status, std::move(shared)));
  }
}

void PerformanceTrackerInner::add_all_samples() {
  std::vector<std::pair<ThreadKey, CallstackWithStatus>> thread_slice;
  std::vector<std::pair<NativeThreadsKey, StatusCounts>> native_slice;
  // Child processes' snapshots, asked for over IPC, come before the parent's own.
  std::vector<ProcessPerformanceSample> samples;
  if (ChildSamplesFunction ask_children = CHILD_PROCESS_SAMPLES.load(std::memory_order_acquire)) {
    samples = ask_children();
  }
  ProcessPerformanceSample own = current_process();
  {
    std::lock_guard<std::mutex> lock(thread_timelines_mutex);
    for (const ProcessPerformanceSample& child : samples) thread_labels.add(child);
    thread_labels.add(own);
  }
  for (ProcessPerformanceSample& child : samples) {
    add_process_callstack_samples(child.process_uid, std::move(child.callstacks), thread_slice);
    for (const auto& [library, counts] : child.native_thread_status_counts)
      native_slice.emplace_back(NativeThreadsKey{child.process_uid, library}, counts);
  }
  thread_slice.reserve(own.callstacks.size());
  add_process_callstack_samples(own.process_uid, std::move(own.callstacks), thread_slice);
  native_slice.reserve(own.native_thread_status_counts.size());
  for (const auto& [library, counts] : own.native_thread_status_counts)
    native_slice.emplace_back(NativeThreadsKey{own.process_uid, library}, counts);
  {
    std::lock_guard<std::mutex> lock(thread_timelines_mutex);
    thread_timelines.add_time_slice(std::move(thread_slice));
  }
  {
    std::lock_guard<std::mutex> lock(native_timelines_mutex);
    native_timelines.add_time_slice(std::move(native_slice));
  }
}

}  // namespace kelvorine
