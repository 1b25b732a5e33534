#include "core/performance_tracker.hpp"

#include <pthread.h>

#include <string>
#include <string_view>
#include <cstdlib>
#include <exception>
#include <limits>

#include "core/fatal.hpp"
#include "core/sampling_schedule.hpp"
#include "core/thread_state.hpp"
#include "core/detached_thread.hpp"

namespace kelvorine {

namespace {

// Signals the tracker's join() when the thread body is left, however it is left.
struct ExitSignal {
  std::shared_ptr<std::latch> exited;
  ~ExitSignal() { exited->count_down(); }
};

std::atomic<AfterTickAction> AFTER_TICK_ACTION{nullptr};

void run_sampling_thread(PerformanceTrackerInner& inner) {
  MonotonicClock clock(&inner.stop);
  SamplingSchedule schedule(clock, SAMPLING_INTERVAL_NS, SAMPLING_SLEEP_STEP_NS);
  while (true) {
    schedule.wait_for_deadline();
    // A stop ends the wait early: no tick for the unfinished interval, as before for a job that
    // ended between two deadlines.
    if (PROFILING_BROKEN || inner.stop.requested()) return;
    inner.add_all_samples();
    if (AfterTickAction action = AFTER_TICK_ACTION.load(std::memory_order_acquire)) action();
    if (!schedule.advance()) fatal_error("the sampling schedule overflowed the monotonic clock");
  }
}

// Internal switch for measuring the sampler's cost (benchmarks/README.md): with
// __KELVORINE_NO_SAMPLING=1 jobs run without a sampling thread and their timelines stay empty.
// Read once per process.
bool sampling_switched_off() {
  static const bool OFF = [] {
    const char* value = std::getenv("__KELVORINE_NO_SAMPLING");
    return value != nullptr && std::string_view(value) == "1";
  }();
  return OFF;
}

}  // namespace

void set_after_tick_action(AfterTickAction action) { AFTER_TICK_ACTION.store(action, std::memory_order_release); }

std::unique_ptr<PerformanceTracker> PerformanceTracker::start() {
  NoTracking guard;
  auto inner = std::make_shared<PerformanceTrackerInner>();
  auto exited = std::make_shared<std::latch>(1);
  std::unique_ptr<PerformanceTracker> tracker(new PerformanceTracker(inner, exited));
  if (sampling_switched_off()) {
    exited->count_down();
    return tracker;
  }
  bool started = start_detached_thread([inner = std::move(inner), exited = std::move(exited)]() mutable {
    ExitSignal signal{std::move(exited)};
    // The kernel keeps 15 bytes of a thread's name: "PerformanceTrac".
    const std::string name = std::string(SAMPLING_THREAD_NAME).substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
    NoTracking no_tracking;  // this thread never tracks (it starts untracked and is never enrolled)
    std::shared_ptr<PerformanceTrackerInner> own = std::move(inner);  // released before the signal
    try {
      run_sampling_thread(*own);
    } catch (const InternalError&) {
      throw;  // reported already; the thread ends
    } catch (const std::exception& error) {
      // A broken timeline invariant, or no memory: this thread's internal error.
      fatal_error(std::string("the sampling thread failed: ") + error.what());
    }
  });
  if (!started) fatal_error("Failed to start the PerformanceTracker sampling thread");
  return tracker;
}

PerformanceTracker::~PerformanceTracker() { request_stop(); }

void PerformanceTracker::join() {
  std::shared_ptr<std::latch> exited;
  {
    std::lock_guard<std::mutex> lock(thread_mutex_);
    exited = std::move(thread_exited_);
  }
  if (exited) exited->wait();
}

namespace {
uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t product;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<uint64_t>::max() : product;
}
}  // namespace

PerformanceProfile PerformanceTracker::take_profile() {
  NoTracking guard;
  PerformanceProfile profile;
  std::lock_guard<std::mutex> threads_lock(inner_->thread_timelines_mutex);
  std::lock_guard<std::mutex> native_lock(inner_->native_timelines_mutex);
  profile.thread_timelines = std::exchange(inner_->thread_timelines, ThreadTimelines()).finish();
  profile.native_thread_timelines = std::exchange(inner_->native_timelines, NativeThreadTimelines()).finish();
  profile.thread_labels = std::exchange(inner_->thread_labels, ThreadLabels());
  if (!profile.thread_timelines.entries.empty()) {
    profile.elapsed_ms =
        saturating_mul(saturating_mul(profile.thread_timelines.intervals_per_entry,
                                      profile.thread_timelines.entries.front().second.size()),
                       SAMPLING_INTERVAL_MS);
  }
  return profile;
}

void PerformanceTracker::visit_timelines(
    const std::function<void(const ThreadTimelines&, const NativeThreadTimelines&, const ThreadLabels&)>& visit) {
  std::lock_guard<std::mutex> threads_lock(inner_->thread_timelines_mutex);
  std::lock_guard<std::mutex> native_lock(inner_->native_timelines_mutex);
  visit(inner_->thread_timelines, inner_->native_timelines, inner_->thread_labels);
}

void PerformanceTracker::visit_runtime_callstack_counts(const std::function<void(const RuntimeCallstackCounts&)>& visit) {
  std::lock_guard<std::mutex> lock(inner_->counts_mutex);
  visit(inner_->runtime_callstack_counts);
}

}  // namespace kelvorine
