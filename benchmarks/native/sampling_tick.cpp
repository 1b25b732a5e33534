// One sampling tick (snapshot of the process, one slice of each timeline, call-stack counts) with
// 1, 10 and 50 threads that look like Python threads to the sampler (each registers a frame stack
// of depth 30, as the frame hook does, then waits) plus 20 native threads, next to its parts: the
// kernel's thread list alone and the frame stacks alone. The sampling interval (47 ms) is the
// yardstick: the tick's CPU time / 47 ms is the share of one core that sampling takes.
#include <benchmark/benchmark.h>

#include <pthread.h>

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

constexpr int NATIVE_THREADS = 20;
constexpr uint16_t DEPTH = 30;

// Threads that wait until the pool goes; `python` ones first register a frame stack.
class ThreadPool {
 public:
  ThreadPool(int python, int native) {
    for (int i = 0; i < python + native; ++i) {
      const bool registered = i < python;
      threads_.emplace_back([this, registered, i] {
        if (registered) {
          ThreadStack* stack = current_thread_stack();
          for (uint16_t d = 0; d < DEPTH; ++d) stack->entries[d].function_id = 1000 * (i % 7) + d;
          stack->depth = DEPTH;
          ALL_THREAD_FRAMES->register_current_thread(current_thread_stack_shared());
        }
        std::unique_lock<std::mutex> lock(mutex_);
        ++started_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
        if (registered) ALL_THREAD_FRAMES->unregister_current_thread();
      });
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return started_ == python + native; });
  }
  ~ThreadPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int started_ = 0;
  bool released_ = false;
  std::vector<std::thread> threads_;
};

void BM_SamplingTick(benchmark::State& state) {
  ThreadPool pool(static_cast<int>(state.range(0)), NATIVE_THREADS);
  PerformanceTrackerInner inner;
  for (auto _ : state) inner.add_all_samples();
}

void BM_ThreadStatusesOnly(benchmark::State& state) {
  ThreadPool pool(static_cast<int>(state.range(0)), NATIVE_THREADS);
  for (auto _ : state) benchmark::DoNotOptimize(get_thread_statuses());
}

void BM_FrameStacksOnly(benchmark::State& state) {
  ThreadPool pool(static_cast<int>(state.range(0)), NATIVE_THREADS);
  for (auto _ : state) benchmark::DoNotOptimize(ALL_THREAD_FRAMES->get_callstacks());
}

BENCHMARK(BM_SamplingTick)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ThreadStatusesOnly)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameStacksOnly)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelvorine

BENCHMARK_MAIN();
