// The sampling profiler of one job. Creating it starts the sampling thread, which every 47 ms
// takes a snapshot of the process and turns it into one time slice of two bounded timelines (Python
// threads, and native threads per library) and into counts of (call stack, status) for the
// runtime flamegraph. At the end of the job the finishing thread sets `stop`, joins, and later the
// report writer takes the timelines (take_profile) and, under the counts' lock
// (visit_runtime_callstack_counts), turns them and the counts into the report's performance files.
#pragma once

#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "core/stop_signal.hpp"
#include "timeline/job_samples.hpp"
#include "timeline/process_sample.hpp"
#include "timeline/thread_labels.hpp"
#include "timeline/runtime_callstack_counts.hpp"

namespace kelvorine {

// Work done on the sampling thread after each tick, at the sampling pace: set once at start-up by
// the extension (which measures the process's reserved mappings there); none until then.
using AfterTickAction = void (*)();
void set_after_tick_action(AfterTickAction action);

inline constexpr const char* SAMPLING_THREAD_NAME = "PerformanceTracker";

// Set once by a parent's IPC start-up: asks every connected child for its snapshot (waiting at
// most 5 ms for all of them) and returns the answers. Unset in a process without children support.
using ChildSamplesFunction = std::vector<ProcessPerformanceSample> (*)();
extern std::atomic<ChildSamplesFunction> CHILD_PROCESS_SAMPLES;

// Shared by the tracker and its sampling thread. Each field has its own lock; a tick takes them one
// at a time (counts, thread timelines, native timelines), never two at once.
struct PerformanceTrackerInner {
  std::mutex thread_timelines_mutex;
  ThreadTimelines thread_timelines;  // guarded by thread_timelines_mutex
  ThreadLabels thread_labels;        // guarded by thread_timelines_mutex
  std::mutex native_timelines_mutex;
  NativeThreadTimelines native_timelines;  // guarded by native_timelines_mutex
  std::mutex counts_mutex;
  RuntimeCallstackCounts runtime_callstack_counts;  // guarded by counts_mutex
  // Requested once by the thread that finishes the job; wakes the sampling thread from its sleep.
  StopSignal stop;

  // One sampling tick: the process snapshot becomes one slice of each timeline.
  void add_all_samples();
  // The threads of one snapshot become entries of `thread_slice` and counts of their call stacks.
  void add_process_callstack_samples(performance::ProcessUid process_uid, std::vector<ThreadCallstack> callstacks,
                                     std::vector<std::pair<ThreadKey, CallstackWithStatus>>& thread_slice);
};

// What a job's sampling leaves for its report: the finished timelines and the span they cover.
struct PerformanceProfile {
  Timeline<ThreadKey, CallstackWithStatus> thread_timelines;
  Timeline<NativeThreadsKey, StatusCounts> native_thread_timelines;
  ThreadLabels thread_labels;
  // intervals per entry x entries of the first thread timeline x 47 ms, saturating; 0 without one.
  uint64_t elapsed_ms = 0;
};

class PerformanceTracker {
 public:
  // Builds the state and starts the sampling thread; failing to start it is a fatal internal error.
  static std::unique_ptr<PerformanceTracker> start();
  // Asks the thread to stop (it ends at its next deadline) without waiting for it.
  ~PerformanceTracker();
  PerformanceTracker(const PerformanceTracker&) = delete;
  PerformanceTracker& operator=(const PerformanceTracker&) = delete;

  // The sampling thread ends at once when it sleeps, or when the tick it is running is done.
  void request_stop() { inner_->stop.request(); }
  // Waits for the sampling thread to end (after request_stop); no tick runs once it returns. A
  // second call does nothing.
  void join();

  // Takes the timelines, leaving empty ones behind; the runtime callstack counts are kept.
  PerformanceProfile take_profile();

  // Read access for diagnostics, under the locks of what is read.
  void visit_timelines(const std::function<void(const ThreadTimelines&, const NativeThreadTimelines&, const ThreadLabels&)>& visit);
  void visit_runtime_callstack_counts(const std::function<void(const RuntimeCallstackCounts&)>& visit);

 private:
  explicit PerformanceTracker(std::shared_ptr<PerformanceTrackerInner> inner, std::shared_ptr<std::latch> exited)
      : thread_exited_(std::move(exited)), inner_(std::move(inner)) {}

  std::mutex thread_mutex_;
  // Counted down by the sampling thread as its very last act; empty once joined.
  std::shared_ptr<std::latch> thread_exited_;  // guarded by thread_mutex_
  std::shared_ptr<PerformanceTrackerInner> inner_;
};

}  // namespace kelvorine
