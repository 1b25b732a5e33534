// Sampling ticks on threads that look like Python threads to the sampler: each registers a frame
// stack in the thread-frame registry, the way the frame hook does, and then waits.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/current_python_frames.hpp"
#include "core/thread_stack.hpp"
#include "core/performance_tracker.hpp"
#include "core/thread_statuses.hpp"

namespace kelvorine {
namespace {

// A thread inside `depth` frames of functions first_function, first_function + 1, ..., blocked
// until the object goes.
class PythonLikeThread {
 public:
  PythonLikeThread(uint64_t first_function, uint16_t depth) {
    thread_ = std::thread([this, first_function, depth] {
      ThreadStack* stack = current_thread_stack();
      for (uint16_t i = 0; i < depth; ++i) stack->entries[i].function_id = first_function + i;
      stack->depth = depth;
      ALL_THREAD_FRAMES->register_current_thread(current_thread_stack_shared());
      std::unique_lock<std::mutex> lock(mutex_);
      serial_ = stack->serial;
      id_ = static_cast<ThreadId>(pthread_self());
      ready_.notify_all();
      ready_.wait(lock, [this] { return released_; });
      ALL_THREAD_FRAMES->unregister_current_thread();
    });
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return id_ != 0; });
  }
  ~PythonLikeThread() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    ready_.notify_all();
    thread_.join();
  }
  ThreadId id() const { return id_; }
  uint64_t serial() const { return serial_; }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  ThreadId id_ = 0;
  uint64_t serial_ = 0;
  bool released_ = false;
  std::thread thread_;
};

// Until the kernel shows the thread asleep in its wait (at most a few seconds on a busy machine).
void wait_until_blocked(ThreadId thread) {
  for (int i = 0; i < 500; ++i) {
    auto statuses = get_thread_statuses();
    if (statuses && statuses.value().contains(thread) && statuses.value().at(thread) == ThreadStatus::Waiting) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Callstack expected_stack(uint64_t first_function, uint16_t depth) {
  std::vector<CallSiteId> calls;
  for (uint16_t i = 0; i < depth; ++i) calls.push_back({first_function + i, LineNumberInfo::bytecode_index(0)});
  return Callstack(std::move(calls));
}

TEST(SamplingTick, EachTickIsOneSliceOfBothTimelinesAndCountsEveryStack) {
  PerformanceTrackerInner inner;
  {
    PythonLikeThread a(100, 3), b(200, 5);
    wait_until_blocked(a.id());
    wait_until_blocked(b.id());
    for (int i = 0; i < 3; ++i) inner.add_all_samples();

    const auto pid = static_cast<performance::ProcessUid>(getpid());
    ASSERT_EQ(inner.thread_timelines.key_count(), 2u);
    // Timelines are keyed by the stacks' serials; the labels know each thread's pthread id.
    for (const auto& [serial, thread, first, depth] :
         {std::tuple{a.serial(), a.id(), 100, 3}, std::tuple{b.serial(), b.id(), 200, 5}}) {
      const auto* samples = inner.thread_timelines.find({pid, serial});
      EXPECT_EQ(inner.thread_labels.threads.at({pid, serial}).thread, thread);
      ASSERT_NE(samples, nullptr);
      ASSERT_EQ(samples->completed.size(), 3u);
      const Callstack want = expected_stack(first, static_cast<uint16_t>(depth));
      for (const CallstackWithStatus& value : samples->completed) {
        EXPECT_EQ(value, CallstackWithStatus::sampled(ThreadStatus::Waiting, std::make_shared<const Callstack>(want)));
        // Every slice shares the one copy the counts keep.
        EXPECT_EQ(value.callstack, samples->completed.front().callstack);
      }
      EXPECT_EQ(inner.runtime_callstack_counts.count(want, ThreadStatus::Waiting), 3u);
    }
    EXPECT_EQ(inner.runtime_callstack_counts.size(), 2u);

    // This test's own thread runs no Python: it is counted, Running, under the unknown library.
    const auto* native = inner.native_timelines.find({pid, UNKNOWN_FUNCTION_ID});
    ASSERT_NE(native, nullptr);
    ASSERT_EQ(native->completed.size(), 3u);
    for (const StatusCounts& counts : native->completed) EXPECT_GE(counts[ThreadStatus::Running], 1.0f);
  }
  // The threads are gone: the next slice shows them Finished.
  inner.add_all_samples();
  inner.thread_timelines.for_each([](const ThreadKey&, const auto& samples) {
    EXPECT_EQ(samples.completed.back().tag, CallstackWithStatus::Tag::Finished);
  });
}

}  // namespace
}  // namespace kelvorine
